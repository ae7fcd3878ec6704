#include "testing/fake_daemon.h"

#include <thread>

#include "KelvoCore/async.h"
#include "KelvoCore/line_transport.h"

namespace kelvo::testing {

struct FakeDaemon::State {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::unique_ptr<LineServer> server;
  std::thread thread;

  mutable std::mutex mutex;
  FleetState snapshot;
  Answer answer;
  std::optional<Reply> subscribeReply;
  std::vector<Request> requests;
  std::vector<std::shared_ptr<LineConnection>> open;
  std::vector<std::shared_ptr<LineConnection>> subscribed;
  size_t subscriptions = 0;
  size_t connections = 0;
};

namespace {

// The coroutines see the state through a plain pointer: the io_context
// inside the state owns their suspended frames, so a shared owner in a frame
// would keep the state, and with it the frame, alive for ever.
async::awaitable<void> serve(FakeDaemon::State* state, std::shared_ptr<LineConnection> connection) {
  try {
    for (;;) {
      std::optional<std::string> line = co_await connection->readLine();
      if (!line) break;
      const ClientFrame frame = decodeClientFrame(*line);
      std::optional<Reply> reply;
      {
        std::lock_guard lock(state->mutex);
        state->requests.push_back(frame.request);
        if (std::holds_alternative<RequestSubscribe>(frame.request)) {
          reply = state->subscribeReply ? *state->subscribeReply : Reply(ReplySnapshot{state->snapshot});
        } else if (state->answer) {
          reply = state->answer(frame.request);
        } else {
          reply = ReplyOk{};
        }
        if (reply && std::holds_alternative<RequestSubscribe>(frame.request) &&
            std::holds_alternative<ReplySnapshot>(*reply)) {
          state->subscribed.push_back(connection);
          ++state->subscriptions;
        }
      }
      if (reply) connection->enqueue(encodeFrame(ServerFrame(FrameReply{frame.id, std::move(*reply)})));
    }
  } catch (const std::exception&) {
  }
  connection->close();
}

async::awaitable<void> acceptAll(FakeDaemon::State* state) {
  for (;;) {
    std::shared_ptr<LineConnection> connection = co_await state->server->accept();
    if (!connection) co_return;
    {
      std::lock_guard lock(state->mutex);
      state->open.push_back(connection);
      ++state->connections;
    }
    asio::co_spawn(state->context, serve(state, connection), asio::detached);
  }
}

}  // namespace

FakeDaemon::FakeDaemon(std::string socket) : state_(std::make_unique<State>()) {
  state_->server = std::make_unique<LineServer>(state_->context.get_executor(), std::move(socket));
  asio::co_spawn(state_->context, acceptAll(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

FakeDaemon::~FakeDaemon() {
  dropConnections();
  state_->server->close();
  state_->work.reset();
  state_->context.stop();
  state_->thread.join();
  {
    std::lock_guard lock(state_->mutex);
    state_->open.clear();
    state_->subscribed.clear();
  }
  // The io_context goes last and takes the coroutines still suspended in it.
  state_.reset();
}

void FakeDaemon::setSnapshot(FleetState state) {
  std::lock_guard lock(state_->mutex);
  state_->snapshot = std::move(state);
}

void FakeDaemon::setSubscribeReply(std::optional<Reply> reply) {
  std::lock_guard lock(state_->mutex);
  state_->subscribeReply = std::move(reply);
}

void FakeDaemon::setAnswer(Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answer = std::move(answer);
}

void FakeDaemon::push(const ServerFrame& frame) {
  const std::string line = encodeFrame(frame);
  std::lock_guard lock(state_->mutex);
  for (auto& connection : state_->subscribed) connection->enqueue(line);
}

void FakeDaemon::dropConnections() {
  std::lock_guard lock(state_->mutex);
  for (auto& connection : state_->open) connection->close();
  state_->open.clear();
  state_->subscribed.clear();
}

std::vector<Request> FakeDaemon::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

size_t FakeDaemon::subscriptions() const {
  std::lock_guard lock(state_->mutex);
  return state_->subscriptions;
}

size_t FakeDaemon::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace kelvo::testing
