#pragma once
// Every child of the daemon (agent tools, ssh, the login-shell probe, version
// probes) starts here: posix_spawn of an absolute path with an environment
// given in full, standard output and error on pipes, standard input fed from
// given bytes or /dev/null, in a session and so a process group of its own
// (group id = session id = pid) with default signal dispositions, an empty signal mask and only fds 0-2.
// Every signal goes to the whole group, so a tool and all it starts stop
// together.
//
// Exit is seen through a pidfd (a waiting thread where the kernel has none)
// with waitid(WNOWAIT): the exited child stays a zombie until its owner
// reaps it, which keeps its pid, and so its group id, from being reused
// while we may still signal the group. Reaping removes the pid from the
// process-wide live set under the same lock that every group signal takes,
// so a reaped group is never signalled.
//
// A grandchild that inherited the output pipes can outlive the child; once
// the child has exited its output gets a short drain (2 s), then the group
// is killed and the pipes are closed, so nothing waits on it for long.
//
// SIGPIPE: starting a child with input ignores it process-wide (Asio does
// not on Linux), so a child that stops reading its input shows as a failed
// write (the feeder then just closes); children start with it at default.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>

#include "KelvoCore/async.h"
#include "KelvoCore/environment.h"
#include "KelvoCore/hand_off.h"
#include "KelvoCore/process_tree.h"
#include "KelvoCore/errors.h"

namespace kelvo {

// A failed system call: "call: system message".
class SpawnError : public UserError {
 public:
  SpawnError(std::string call, int error);
  const std::string& call() const { return call_; }
  int error() const { return error_; }

 private:
  std::string call_;
  int error_;
};

class Spawn : public std::enable_shared_from_this<Spawn> {
  struct Private {};

 public:
  using Pipe = asio::posix::stream_descriptor;

  struct Command {
    std::string executable;  // absolute; PATH is not searched
    std::vector<std::string> arguments;
    Environment environment;  // the child's whole environment
    std::optional<std::string> directory;  // none keeps ours
    std::optional<std::string> input;      // none: /dev/null
  };

  struct Captured {
    std::string stdout;
    std::string stderr;
    int exitCode = -1;
    // Standard output as UTF-8, ill-formed sequences replaced.
    std::string string() const;
  };

  struct CaptureOptions {
    async::Clock* clock = &async::systemClock();
    async::Duration drain = std::chrono::seconds(2);
  };

  // Starts the child; its pipes and exit watch run on `ex` (use a strand
  // when the context has several threads). Throws SpawnError.
  static std::shared_ptr<Spawn> start(const async::Executor& ex, const Command& command);

  Spawn(Private, const async::Executor& ex, pid_t pid);
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
  // A child never reaped is killed and reaped on a thread of its own.
  ~Spawn();

  pid_t pid() const { return pid_; }
  Pipe& stdoutPipe() { return out_; }
  Pipe& stderrPipe() { return err_; }

  // The exit code once the child has ended, without reaping it: the exit
  // status, 128 + the signal for a killed child, -1 when waiting failed.
  async::awaitable<int> exited();
  // Collects an exited child; its group is never signalled again.
  void reap();
  // exited() then reap().
  async::awaitable<int> wait();
  // Sends `sig` to the child's group while the child is not reaped.
  void signal(int sig) const;

  // Runs `readers` (which read the pipes to end of file) and waits for the
  // child's exit; after the exit the readers get `drain`, then the group is
  // killed and the pipes closed. Closes both pipes and returns the exit code.
  async::awaitable<int> finish(async::awaitable<void> readers, async::Clock& clock, async::Duration drain);
  void closePipes();

  // Reads `pipe` to end of file (or error) into `into`.
  static async::awaitable<void> readAll(Pipe& pipe, std::string& into);

  // Runs a short command to completion; at `timeout` its group is killed
  // and what it printed so far is returned with exit code 137.
  static async::awaitable<Captured> capture(Command command, async::Duration timeout, CaptureOptions options);
  static async::awaitable<Captured> capture(Command command, async::Duration timeout);

  // SIGINT to every live group (or those in `only`), then polls every
  // 100 ms until none has a running member or `grace` has passed, then runs
  // `beforeKill` (also when nothing was live), then SIGKILL to every group
  // still unreaped. Without `only`, adopted orphans (see adoptOrphans) get
  // SIGKILL last: a tool that ended on its interrupt may have left some
  // only then. Blocks the calling thread.
  static void stopAll(async::Duration grace, const std::optional<std::set<pid_t>>& only = std::nullopt,
                      const std::function<void()>& beforeKill = {});
  // On SIGINT or SIGTERM: stopAll(grace, none, beforeKill), then exit with
  // 128 + the signal.
  static void stopAllOnTermination(const async::Executor& ex, async::Duration grace = std::chrono::seconds(3),
                                   std::function<void()> beforeKill = {});
  // Children started and not yet reaped.
  static std::set<pid_t> live();

  // Makes this process the subreaper of everything its children start: an
  // orphan (say a tool's child that called setsid and lost its parent)
  // becomes our child instead of init's, so it still descends from us, and
  // stopAll ends it too. Orphans are reaped on `ex` as they exit.
  static void adoptOrphans(const async::Executor& ex);
  // Reaps the exited children that no Spawn owns.
  static void reapStrays();

 private:
  void watchWithoutPidfd();
  // Our children that no Spawn owns and that are not in our own group, under
  // the live lock.
  static void forEachStray(const std::function<void(pid_t, const ProcessTree::Status&)>& visit);

  pid_t pid_;
  Pipe out_;
  Pipe err_;
  Pipe pidfd_;
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<async::ThreadSignal> exitSeen_;  // raised by a thread that saw the exit
  std::optional<int> exitCode_;
  bool reaped_ = false;
};

}  // namespace kelvo
