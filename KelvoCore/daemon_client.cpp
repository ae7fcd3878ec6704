#include "KelvoCore/daemon_client.h"

#include <cerrno>
#include <deque>
#include <exception>
#include <map>
#include <utility>

#include "KelvoCore/log.h"

namespace kelvo {
namespace {

using async::as_tuple;
using async::awaitable;
using async::use_awaitable;
using Strand = asio::strand<async::Executor>;

// One suspended caller, woken on the strand by cancelling its timer.
template <class T>
struct Waiter {
  explicit Waiter(const Strand& s) : timer(s, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;

  void finish(std::optional<T> v, std::exception_ptr e) {
    if (done) return;
    done = true;
    value = std::move(v);
    error = std::move(e);
    timer.cancel();
  }
  // False when the wait itself was cancelled before an answer.
  awaitable<bool> wait() {
    if (!done) co_await timer.async_wait(as_tuple(use_awaitable));
    co_return done;
  }
};

std::exception_ptr closedError() {
  return std::make_exception_ptr(SocketError::sys(std::string(kDaemonClosedConnection), EPIPE));
}

}  // namespace

struct DaemonClient::State : std::enable_shared_from_this<State> {
  State(Strand s, std::shared_ptr<LineConnection> c) : strand(std::move(s)), connection(std::move(c)) {}

  Strand strand;
  const std::shared_ptr<LineConnection> connection;

  // Owned by the strand.
  int64_t nextID = 1;
  std::map<int64_t, std::shared_ptr<Waiter<Reply>>> waiting;
  std::deque<ServerFrame> events;
  std::shared_ptr<Waiter<bool>> eventWaiter;
  bool ended = false;

  static awaitable<Reply> requestOnStrand(std::shared_ptr<State> self, Request request);
  static awaitable<std::optional<ServerFrame>> nextEventOnStrand(std::shared_ptr<State> self);
  awaitable<void> readAll();
  void received(const std::string& line);
  void resolve(int64_t id, std::optional<Reply> reply, std::exception_ptr error);
  void wakeConsumer();
  void failAll();
};

awaitable<Reply> DaemonClient::State::requestOnStrand(std::shared_ptr<State> self, Request request) {
  if (self->ended) std::rethrow_exception(closedError());
  const int64_t id = self->nextID++;
  auto waiter = std::make_shared<Waiter<Reply>>(self->strand);
  self->waiting.emplace(id, waiter);
  std::exception_ptr sendError;
  try {
    std::string line = encodeFrame(ClientFrame{id, std::move(request)});
    co_await self->connection->send(std::move(line));
  } catch (...) {
    sendError = std::current_exception();
  }
  if (sendError) self->resolve(id, std::nullopt, sendError);
  const bool answered = co_await waiter->wait();
  if (!answered) {
    self->waiting.erase(id);
    throw SocketError::sys("write", ECANCELED);
  }
  if (waiter->error) std::rethrow_exception(waiter->error);
  co_return std::move(*waiter->value);
}

awaitable<std::optional<ServerFrame>> DaemonClient::State::nextEventOnStrand(std::shared_ptr<State> self) {
  while (self->events.empty() && !self->ended) {
    if (self->eventWaiter) throw std::logic_error("DaemonClient: one event consumer at a time");
    auto waiter = std::make_shared<Waiter<bool>>(self->strand);
    self->eventWaiter = waiter;
    bool woken = co_await waiter->wait();
    self->eventWaiter.reset();
    if (!woken) co_return std::nullopt;
  }
  if (self->events.empty()) co_return std::nullopt;
  ServerFrame frame = std::move(self->events.front());
  self->events.pop_front();
  co_return frame;
}

awaitable<void> DaemonClient::State::readAll() {
  try {
    for (;;) {
      auto line = co_await connection->readLine();
      if (!line) break;
      received(*line);
    }
  } catch (const std::exception& e) {
    log::info("socket", std::string("daemon connection ended: ") + e.what());
  }
  failAll();
}

void DaemonClient::State::received(const std::string& line) {
  ServerFrame frame;
  try {
    frame = decodeServerFrame(line);
  } catch (const std::exception&) {
    // The parser's message quotes the line, which may hold the user's text.
    log::info("socket", "dropped an unreadable line from the daemon");
    return;
  }
  if (auto* reply = std::get_if<FrameReply>(&frame)) {
    resolve(reply->id, std::move(reply->reply), nullptr);
    return;
  }
  events.push_back(std::move(frame));
  wakeConsumer();
}

void DaemonClient::State::resolve(int64_t id, std::optional<Reply> reply, std::exception_ptr error) {
  auto it = waiting.find(id);
  if (it == waiting.end()) return;  // answered before, or never asked
  auto waiter = std::move(it->second);
  waiting.erase(it);
  waiter->finish(std::move(reply), std::move(error));
}

void DaemonClient::State::wakeConsumer() {
  if (eventWaiter) eventWaiter->finish(true, nullptr);
}

void DaemonClient::State::failAll() {
  ended = true;
  auto taken = std::exchange(waiting, {});
  for (auto& [id, waiter] : taken) waiter->finish(std::nullopt, closedError());
  wakeConsumer();
}

DaemonClient::DaemonClient(const async::Executor& executor, const std::string& socket, size_t maxLine)
    : state_(std::make_shared<State>(asio::make_strand(executor), LineClient::connect(executor, socket, maxLine))) {
  asio::co_spawn(
      state_->strand, [state = state_] { return state->readAll(); }, asio::detached);
}

DaemonClient::~DaemonClient() { close(); }

// Not coroutines: g++ 12 destroys a lambda temporary inside a co_await
// expression twice, so these hand a (lazy) coroutine to the strand and return.
awaitable<Reply> DaemonClient::request(const Request& request) {
  return asio::co_spawn(state_->strand, State::requestOnStrand(state_, request), use_awaitable);
}

awaitable<std::optional<ServerFrame>> DaemonClient::nextEvent() {
  return asio::co_spawn(state_->strand, State::nextEventOnStrand(state_), use_awaitable);
}

std::optional<int32_t> DaemonClient::peerPID() const { return state_->connection->peerPID(); }

void DaemonClient::close() { state_->connection->close(); }

}  // namespace kelvo
