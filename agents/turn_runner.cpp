#include "agents/turn_runner.h"

#include <signal.h>

#include <cstring>

#include <asio/experimental/awaitable_operators.hpp>

#include "KelvoCore/hand_off.h"
#include "KelvoCore/utf8.h"

namespace kelvo {
namespace {

using async::as_tuple;
using async::awaitable;
using async::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// Output up to this size is parsed on the turn's strand, on the daemon's
// event thread (a few hundred microseconds); a larger batch of lines (a
// file's contents, a command's whole output, a hostile megabyte line) is
// parsed, redaction included, on a thread of its own while the strand goes
// on with other work, so one agent's output never holds every other agent
// and client for tens of milliseconds.
constexpr size_t kParsedOnStrand = 64 * 1024;

// The turn's parser, shared with a parse running aside: that thread keeps
// it alive if the turn goes away meanwhile (the parser holds no io object,
// so it may be destroyed there).
class SharedParser final : public StreamParser {
 public:
  explicit SharedParser(std::unique_ptr<StreamParser> parser) : parser_(std::move(parser)) {}
  std::vector<AgentSignal> consume(std::string_view line) override { return parser_->consume(line); }
  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override {
    return parser_->end(exitCode, stderrTail);
  }
  const std::shared_ptr<StreamParser>& shared() const { return parser_; }

 private:
  std::shared_ptr<StreamParser> parser_;
};

// Every non-empty line of `lines` (each ended by a line feed, except the
// last when `whole`) through `parser`, the signals in order.
std::vector<AgentSignal> parseLines(StreamParser& parser, std::string_view lines, bool whole) {
  std::vector<AgentSignal> out;
  auto take = [&](std::string_view line) {
    if (line.empty()) return;
    for (auto& signal : parser.consume(line)) out.push_back(std::move(signal));
  };
  size_t start = 0;
  for (size_t lf; (lf = lines.find('\n', start)) != std::string_view::npos; start = lf + 1)
    take(lines.substr(start, lf - start));
  if (whole) take(lines.substr(start));
  return out;
}

awaitable<std::vector<AgentSignal>> parseAside(const std::shared_ptr<StreamParser>& parser, std::string lines,
                                               bool whole) {
  return async::onNewThread<std::vector<AgentSignal>>(
      [parser, lines = std::move(lines), whole] { return parseLines(*parser, lines, whole); });
}

Finish madeUpFinish(int exitCode) {
  Finish f;
  f.status = TurnStatusFailed{"The agent quit with code " + std::to_string(exitCode) + " and gave no reason."};
  return f;
}

}  // namespace

void TailBuffer::append(std::string_view bytes) {
  data_.append(bytes);
  if (data_.size() > limit_) data_.erase(0, data_.size() - limit_);
}

std::string TailBuffer::string() const { return sanitizeUTF8(data_); }

std::shared_ptr<RunningTurn> TurnRunner::start(const async::Executor& ex, const LaunchSpec& spec,
                                               std::unique_ptr<StreamParser> parser, TurnTimings timings) {
  auto strand = asio::make_strand(ex);
  std::optional<std::string> directory;
  if (!spec.directory.empty()) directory = spec.directory;
  auto spawn = Spawn::start(strand, {spec.executable, spec.arguments, spec.environment, directory, spec.input});
  auto turn = std::make_shared<RunningTurn>(RunningTurn::Private{}, strand, std::move(spawn),
                                            std::make_unique<SharedParser>(std::move(parser)),
                                            spec.scratchFiles, timings);
  asio::co_spawn(strand, RunningTurn::run(turn), asio::detached);
  return turn;
}

RunningTurn::RunningTurn(Private, Strand strand, std::shared_ptr<Spawn> spawn, std::unique_ptr<StreamParser> parser,
                         std::vector<std::filesystem::path> scratchFiles, TurnTimings timings)
    : strand_(std::move(strand)),
      spawn_(std::move(spawn)),
      parser_(std::move(parser)),
      scratchFiles_(std::move(scratchFiles)),
      timings_(timings),
      started_(timings.clock->monotonic()),
      wake_(strand_, asio::steady_timer::time_point::max()) {}

awaitable<void> RunningTurn::run(std::shared_ptr<RunningTurn> self) {
  int code = co_await self->spawn_->finish(self->pumpStdout() && self->pumpStderr(), *self->timings_.clock,
                                           self->timings_.drain);
  self->outputEnded_ = true;
  self->deliver(self->parser_->end(code, self->tail_.string()));
  if (!self->finished_) self->deliver({agent_signal::Finished{madeUpFinish(code)}});
  for (const auto& file : self->scratchFiles_) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  self->closed_ = true;
  self->wake_.cancel();
  self->ended_ = true;
  self->reapWhenSettled();
}

awaitable<void> RunningTurn::pumpStdout() {
  std::string pending;
  std::vector<char> buffer(65536);
  for (;;) {
    auto [ec, n] = co_await spawn_->stdoutPipe().async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    if (n > 0) {
      const bool hasLineFeed = std::memchr(buffer.data(), '\n', n) != nullptr;
      pending.append(buffer.data(), n);
      if (hasLineFeed && pending.size() <= kParsedOnStrand) {
        consumeLines(pending);
      } else if (hasLineFeed) {
        const size_t cut = pending.rfind('\n') + 1;
        std::string lines = pending.substr(0, cut);
        pending.erase(0, cut);
        deliver(co_await parseAside(static_cast<SharedParser&>(*parser_).shared(), std::move(lines), false));
      }
    }
    if (ec || n == 0) break;
  }
  if (pending.size() > kParsedOnStrand)
    deliver(co_await parseAside(static_cast<SharedParser&>(*parser_).shared(), std::move(pending), true));
  else if (!pending.empty())
    deliver(parser_->consume(pending));
}

void RunningTurn::consumeLines(std::string& pending) {
  size_t start = 0;
  for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
    if (lf > start) deliver(parser_->consume(std::string_view(pending).substr(start, lf - start)));
  pending.erase(0, start);
}

awaitable<void> RunningTurn::pumpStderr() {
  std::vector<char> buffer(8192);
  for (;;) {
    auto [ec, n] = co_await spawn_->stderrPipe().async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    tail_.append(std::string_view(buffer.data(), n));
    if (ec || n == 0) co_return;
  }
}

void RunningTurn::deliver(std::vector<AgentSignal> signals) {
  for (auto& signal : signals) {
    if (auto* finished = std::get_if<agent_signal::Finished>(&signal)) {
      if (finished_) {
        if (!outputEnded_) stop();
        continue;
      }
      finished_ = true;
      if (!outputEnded_) asio::co_spawn(strand_, stopIfStillRunning(shared_from_this()), asio::detached);
      Finish& f = finished->_0;
      if (!f.durationMs) {
        auto elapsed = timings_.clock->monotonic() - started_;
        f.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      }
      if (stopping_ && !std::holds_alternative<TurnStatusSucceeded>(f.status)) f.status = TurnStatusStopped{};
    }
    push(std::move(signal));
  }
}

void RunningTurn::push(AgentSignal signal) {
  queue_.push_back(std::move(signal));
  wake_.cancel();
}

awaitable<std::optional<AgentSignal>> RunningTurn::next() {
  return asio::co_spawn(strand_, take(shared_from_this()), use_awaitable);
}

awaitable<std::optional<AgentSignal>> RunningTurn::take(std::shared_ptr<RunningTurn> self) {
  while (self->queue_.empty() && !self->closed_) co_await self->wake_.async_wait(as_tuple(use_awaitable));
  if (self->queue_.empty()) co_return std::nullopt;
  AgentSignal signal = std::move(self->queue_.front());
  self->queue_.pop_front();
  co_return signal;
}

void RunningTurn::stop() {
  if (stopping_.exchange(true)) return;
  if (auto hook = onStop()) hook();
  spawn_->signal(SIGINT);
  asio::co_spawn(strand_, ladder(shared_from_this()), asio::detached);
}

awaitable<void> RunningTurn::ladder(std::shared_ptr<RunningTurn> self) {
  auto& t = self->timings_;
  const bool terminate = co_await t.clock->sleep(t.terminateAfter);
  if (terminate) self->spawn_->signal(SIGTERM);
  const bool kill = co_await t.clock->sleep(t.killAfter - t.terminateAfter);
  if (kill) self->spawn_->signal(SIGKILL);
  self->ladderDone_ = true;
  self->reapWhenSettled();
}

awaitable<void> RunningTurn::stopIfStillRunning(std::shared_ptr<RunningTurn> self) {
  co_await self->timings_.clock->sleep(self->timings_.afterFinish);
  if (!self->outputEnded_) self->stop();
}

void RunningTurn::reapWhenSettled() {
  if (ended_ && (!stopping_ || ladderDone_)) spawn_->reap();
}

std::function<void()> RunningTurn::onStop() const {
  std::lock_guard lock(hookMutex_);
  return hook_;
}

void RunningTurn::setOnStop(std::function<void()> hook) {
  std::lock_guard lock(hookMutex_);
  hook_ = std::move(hook);
}

}  // namespace kelvo
