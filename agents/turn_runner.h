#pragma once
// Runs one agent turn's tool as a child process and turns its output into a
// stream of signals: every standard-output line (without its line feed,
// empty lines dropped, no length limit, a carriage return kept) goes to the
// turn's parser; standard error is kept to its last 8192 bytes for the
// parser's final report; exactly one finished signal reaches the stream
// (the parser's first, or one made up from the exit code); the turn's
// scratch files are gone before the stream ends.
//
// All of a turn's work runs on one strand: the pipe readers, the parser, the
// stream and the stop ladder, so none of it needs a lock. Only a batch of
// output larger than 64 KiB is parsed on a thread of its own, the pipe
// reader waiting for it, so the parser still sees one line at a time. stop() may come
// from any thread: SIGINT to the group at once, SIGTERM 4 s and SIGKILL 8 s
// later. The child is reaped only after the ladder has run, so its group id
// cannot be reused while the ladder may still signal it.
//
// Once a finish has been delivered the fleet lets go of the turn, so a tool
// still running then would be out of everyone's reach: a tool that reports
// a second finish is stopped at once, and one whose output is still open
// `afterFinish` after its finish is stopped then.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/async.h"
#include "agents/spawn.h"
#include "agents/turn_contract.h"

namespace kelvo {

// The last `limit` bytes written to it.
class TailBuffer {
 public:
  explicit TailBuffer(size_t limit) : limit_(limit) {}
  void append(std::string_view bytes);
  // As UTF-8; a character cut at the start becomes U+FFFD.
  std::string string() const;

 private:
  size_t limit_;
  std::string data_;
};

// The stop ladder's and the drain's times, on an injectable clock.
struct TurnTimings {
  async::Clock* clock = &async::systemClock();
  async::Duration terminateAfter = std::chrono::seconds(4);
  async::Duration killAfter = std::chrono::seconds(8);
  // After the tool exits, how long a grandchild may hold its output open.
  async::Duration drain = std::chrono::seconds(2);
  // How long a tool may go on after its finish before it is stopped.
  async::Duration afterFinish = std::chrono::seconds(10);
};

class RunningTurn;

namespace TurnRunner {
// Starts the tool of `spec`; throws SpawnError when it cannot be started
// (then nothing else happens: no stream, no scratch-file removal).
std::shared_ptr<RunningTurn> start(const async::Executor& ex, const LaunchSpec& spec,
                                   std::unique_ptr<StreamParser> parser, TurnTimings timings = {});
}  // namespace TurnRunner

class RunningTurn : public std::enable_shared_from_this<RunningTurn> {
  struct Private {};

 public:
  using Strand = asio::strand<async::Executor>;

  RunningTurn(Private, Strand strand, std::shared_ptr<Spawn> spawn, std::unique_ptr<StreamParser> parser,
              std::vector<std::filesystem::path> scratchFiles, TurnTimings timings);

  // The next signal in production order, nullopt once the stream has ended.
  // Signals wait in an unbounded buffer; there is one consumer.
  async::awaitable<std::optional<AgentSignal>> next();

  // The child's pid, also its process-group id.
  pid_t pid() const { return spawn_->pid(); }

  // Starts the stop ladder; only the first call acts. Runs the hook on the
  // calling thread first. From then on a failed or capped finish is
  // reported as stopped.
  void stop();
  std::function<void()> onStop() const;
  void setOnStop(std::function<void()> hook);

 private:
  friend std::shared_ptr<RunningTurn> TurnRunner::start(const async::Executor&, const LaunchSpec&,
                                                        std::unique_ptr<StreamParser>, TurnTimings);

  static async::awaitable<void> run(std::shared_ptr<RunningTurn> self);
  static async::awaitable<void> ladder(std::shared_ptr<RunningTurn> self);
  static async::awaitable<void> stopIfStillRunning(std::shared_ptr<RunningTurn> self);
  static async::awaitable<std::optional<AgentSignal>> take(std::shared_ptr<RunningTurn> self);
  async::awaitable<void> pumpStdout();
  async::awaitable<void> pumpStderr();
  void consumeLines(std::string& pending);
  void deliver(std::vector<AgentSignal> signals);
  void push(AgentSignal signal);
  void reapWhenSettled();

  Strand strand_;
  std::shared_ptr<Spawn> spawn_;
  std::unique_ptr<StreamParser> parser_;
  std::vector<std::filesystem::path> scratchFiles_;
  TurnTimings timings_;
  async::TimePoint started_;
  TailBuffer tail_{8192};

  // The stream, on the strand.
  std::deque<AgentSignal> queue_;
  bool closed_ = false;
  asio::steady_timer wake_;
  bool finished_ = false;
  bool outputEnded_ = false;

  // Reaping waits for the end of output and, after a stop, of the ladder.
  bool ended_ = false;
  bool ladderDone_ = false;

  std::atomic<bool> stopping_{false};
  mutable std::mutex hookMutex_;
  std::function<void()> hook_;
};

}  // namespace kelvo
