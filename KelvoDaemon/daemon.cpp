#include "KelvoDaemon/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>

#include "KelvoCore/brand.h"
#include "KelvoCore/environment.h"
#include "KelvoCore/heap_reserve.h"
#include "KelvoCore/line_transport.h"
#include "KelvoCore/log.h"
#include "KelvoCore/log_file.h"
#include "KelvoCore/protocol_server.h"
#include "KelvoDaemon/backends.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/mcp_approve.h"
#include "KelvoDaemon/turn_groups.h"
#include "agents/launch_environment.h"
#include "agents/spawn.h"
#include "router/triage.h"

namespace kelvo::Daemon {
namespace {

namespace fs = std::filesystem;
using async::awaitable;

constexpr std::string_view kLog = "daemon";
constexpr auto kStopGrace = std::chrono::seconds(3);
// Without pidfds (kernels before 5.3) the parent is polled this often.
constexpr auto kParentPoll = std::chrono::seconds(1);

// The socket stopped accepting for good.
struct AcceptEnded : std::exception {
  const char* what() const noexcept override { return "the socket stopped accepting connections"; }
};

// The turn notes of the data root this daemon serves, known once its lock
// is held: a start turned away by the lock must not end another's turns.
// Read and set on the event loop's one thread only.
fs::path& servedTurnNotes() {
  static auto* folder = new fs::path;
  return *folder;
}

// The fleet this daemon serves, for its own step at a stop. The stops are
// armed in main, before there is a fleet (a signal or the parent's end may
// come while it starts), so they find it here. Set once the fleet exists;
// read and set on the event loop's one thread only, which is also the
// fleet's.
std::weak_ptr<Fleet>& servedFleet() {
  static auto* fleet = new std::weak_ptr<Fleet>;
  return *fleet;
}

// Run by every stop once the tools had their interrupt: the fleet takes its
// step, and whatever a turn started ends with it, also the commands a tool
// ran in sessions of their own, which a frozen or busy tool would leave to
// init.
void endTurnsAtStop() {
  if (const auto fleet = servedFleet().lock()) fleet->atStop();
  if (!servedTurnNotes().empty()) TurnGroups::endNotedTurns(servedTurnNotes(), TurnGroups::Ending::daemonStops);
  // No turn or stop reads its ssh's words any more.
  Remote::removeLeftLogs(/*ownToo=*/true);
}

void stopAgents() { Spawn::stopAll(kStopGrace, std::nullopt, endTurnsAtStop); }

[[noreturn]] void stopAgentsAndExit() {
  stopAgents();
  std::fflush(nullptr);
  std::_Exit(0);
}

// The parent application's life, seen from the event loop. Kept for the
// life of the process.
class ParentWatch {
 public:
  explicit ParentWatch(asio::io_context& ctx) : fd_(ctx), poll_(ctx) {}

  // False when the parent is already gone: the daemon has nothing to serve.
  bool start(int32_t pid) {
    if (pid <= 0) {
      // 0 and negative values address process groups, never one parent.
      log::error(kLog, "--parent " + std::to_string(pid) + " names no process; running without a parent watch");
      return true;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ESRCH) return false;
    if (fd >= 0) {
      fd_.assign(fd);
      fd_.async_wait(asio::posix::stream_descriptor::wait_read, [](const std::error_code& ec) {
        if (!ec) stopAgentsAndExit();
      });
    } else {
      pollParent(pid);
    }
    // Started after the watch, so an exit in between is seen by one or the other.
    return ::kill(pid, 0) == 0;
  }

 private:
  void pollParent(int32_t pid) {
    poll_.expires_after(kParentPoll);
    poll_.async_wait([this, pid](const std::error_code& ec) {
      if (ec) return;
      if (::kill(pid, 0) != 0 && errno == ESRCH) stopAgentsAndExit();
      pollParent(pid);
    });
  }

  asio::posix::stream_descriptor fd_;
  asio::steady_timer poll_;
};

// The daemon holds API keys read from the keyring. Like ssh-agent, it keeps
// them out of a crash dump and out of reach of the user's other processes
// (no ptrace, /proc/PID/mem, environ or fd); a developer who needs a core
// or a debugger starts it with KELVOD_DUMPABLE=1. Children start dumpable
// again at exec.
void guardMemory() {
  const char* keep = std::getenv("KELVOD_DUMPABLE");
  if (keep != nullptr && std::string_view(keep) == "1") {
    log::info(kLog, "KELVOD_DUMPABLE=1: this daemon can be dumped and traced");
    return;
  }
  if (::prctl(PR_SET_DUMPABLE, 0) != 0)
    log::error(kLog, std::string("cannot keep the daemon's memory private: ") + std::strerror(errno));
}

// This executable as the kernel knows it: what agents start as their
// approval bridge. A binary replaced by an update reads "path (deleted)";
// the new file at the path is then the one to run.
std::optional<fs::path> ownExecutable() {
  std::error_code ec;
  std::string path = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec || path.empty()) return std::nullopt;
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return fs::path(path);
}

void logFailure(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kLog, std::string(what) + " failed: " + ex.what());
  } catch (...) {
    log::error(kLog, std::string(what) + " failed");
  }
}

// Runs `op` on the fleet's strand, logging what it throws.
template <class Op>
awaitable<void> runOnFleet(std::shared_ptr<Fleet> fleet, Op op) {
  co_await op(*fleet);
}

template <class Op>
void spawnOnFleet(const std::shared_ptr<Fleet>& fleet, std::string_view what, Op op) {
  asio::co_spawn(fleet->serial().strand(), runOnFleet(fleet, std::move(op)),
                 [what](std::exception_ptr e) { logFailure(what, e); });
}

void startRefreshLoop(const std::shared_ptr<Fleet>& fleet) {
  spawnOnFleet(fleet, "refresh loop", [](Fleet& f) -> awaitable<void> {
    for (;;) {
      // A cancelled or failed sleep is not a reason to refresh early or stop.
      try {
        co_await f.clock().sleep(async::seconds(kRefreshSeconds));
      } catch (const std::exception&) {
      }
      try {
        co_await f.refreshHarnesses();
      } catch (const std::exception& e) {
        log::error(kLog, std::string("agent detection refresh failed: ") + e.what());
      }
    }
  });
}

awaitable<void> serveOn(std::shared_ptr<LineConnection> connection, std::shared_ptr<Fleet> fleet) {
  co_await serveConnection(connection, *fleet);
}

// One detached coroutine per connection, so a slow client holds up no other.
awaitable<void> acceptLoop(LineServer& server, std::shared_ptr<Fleet> fleet) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<LineConnection> connection;
    try {
      connection = co_await server.accept();
    } catch (const std::exception& e) {
      log::error(kLog, std::string("accepting failed: ") + e.what());
    }
    if (!connection) break;
    asio::co_spawn(ex, serveOn(connection, fleet), asio::detached);
  }
  // Kept alive without a socket, this process would hold the lock and turn
  // every new instance away: the app could never connect again. Ending it
  // lets whoever supervises the daemon start a working one.
  log::error(kLog, "no longer accepting connections; ending so that a new kelvod can serve");
  throw AcceptEnded();
}

// The start task: its failure ends the process, with a line on standard
// error unless another instance runs.
int serveUntilExit(asio::io_context& ctx) {
  int status = 1;
  asio::co_spawn(
      ctx,
      []() -> awaitable<void> {
        Paths paths = Paths::current(processEnvironment());
        co_await run(std::move(paths));
      },
      [&](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const AlreadyRunning&) {
          status = 0;
        } catch (const AcceptEnded& ex) {
          stopAgents();
          std::fprintf(stderr, "kelvod: %s\n", log::escaped(ex.what()).c_str());
          status = 1;
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "kelvod: %s\n", log::escaped(ex.what()).c_str());
          status = 1;
        } catch (...) {
          std::fprintf(stderr, "kelvod: start-up failed\n");
          status = 1;
        }
        ctx.stop();
      });
  auto work = asio::make_work_guard(ctx);
  ctx.run();
  return status;
}

// An optional sign, then digits only, within 32 bits.
bool isDecimalInt32(std::string_view text, int32_t& out) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int64_t magnitude = 0;
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || stop != text.data() + text.size()) return false;
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

std::optional<int32_t> parentArgument(std::span<const std::string_view> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--parent") continue;
    int32_t pid = 0;
    if (i + 1 < args.size() && isDecimalInt32(args[i + 1], pid)) return pid;
    return std::nullopt;
  }
  return std::nullopt;
}

CommandLine readCommandLine(std::span<const std::string_view> args) {
  if (args.size() > 1 && args[1] == "mcp-approve") return {Invocation::Approve, {}};
  if (args.size() > 1 && args[1] == "--version") return {Invocation::Version, {}};
  CommandLine line;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--parent") {
      ++i;  // its value, even one that looks like an option or does not parse
    } else if (arg == "--help" || arg == "-h") {
      return {Invocation::Help, {}};
    } else if (line.invocation == Invocation::Daemon) {
      line = {Invocation::Mistake, std::string(arg)};
    }
  }
  return line;
}

std::string usage() {
  const std::string name(Brand::name);
  return "Usage: kelvod [--parent PID]\n"
         "       kelvod --version\n"
         "       kelvod mcp-approve\n"
         "\n"
         "Runs the " + name + " daemon for the data root $KELVO_HOME (by default\n"
         "$XDG_DATA_HOME/" + name + ", else ~/.local/share/" + name + "), serving its socket.\n"
         "\n"
         "  --parent PID  end with process PID, stopping every agent first\n"
         "  --version     print the version and exit\n"
         "  --help, -h    print this text and exit\n"
         "  mcp-approve   the approval server that an agent starts (first argument only)\n";
}

int lockSingleInstance(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A lock file we cannot open counts as held: this start could not serve
  // the data root either way, and a launcher retrying must not see errors.
  if (fd < 0) {
    const int err = errno;
    // Still a quiet exit for a launcher, but someone reading the log must
    // learn why no daemon serves this data root.
    log::error(kLog, "cannot open the lock file " + log::abbreviateHome(file.string()) + ": " +
                         std::system_category().message(err));
    throw AlreadyRunning();
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw AlreadyRunning();
  }
  return fd;
}

awaitable<void> run(Paths paths) {
  const auto ex = co_await asio::this_coro::executor;
  paths.prepare();
  lockSingleInstance(paths.root / "kelvod.lock");
  servedTurnNotes() = TurnGroups::folder(paths.root);
  // Started by the app, this daemon's standard error reaches nobody: without
  // a system journal its lines are kept in the data root.
  if (log::keepInFile(paths.logs() / "kelvod.log"))
    log::info(kLog, std::string(Brand::name) + " daemon " + std::string(Brand::version) + " starting, pid " +
                        std::to_string(::getpid()));
  // Before anything can start a turn or settle the old ones.
  std::set<std::string> ended;
  TurnGroups::endNotedTurns(servedTurnNotes(), TurnGroups::Ending::leftByEarlierDaemon, &ended);
  Remote::removeLeftLogs();
  Environment processEnv = processEnvironment();
  LaunchEnvironment env = co_await LaunchEnvironment::capture(paths, std::move(processEnv));
  // No on-device model on Linux: the keyword triage serves.
  auto fleet = std::make_shared<Fleet>(ex, Fleet::Options{paths, std::move(env), std::make_shared<HeuristicTriage>(),
                                                          ownExecutable(), defaultBackends(), &async::systemClock()});
  for (const auto& turn : ended) fleet->endedAtStart.emplace(turn);
  servedFleet() = fleet;
  LineServer server(ex, paths.socket().string(), fleet->clock());
  log::info(kLog, "serving, pid " + std::to_string(::getpid()));
  spawnOnFleet(fleet, "recovery", [](Fleet& f) { return f.recover(); });
  startRefreshLoop(fleet);
  co_await acceptLoop(server, fleet);
}

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  const CommandLine line = readCommandLine(args);
  switch (line.invocation) {
    case Invocation::Approve:
      return MCPApprove::run(processEnvironment());
    case Invocation::Version:
      std::printf("%s daemon %s\n", std::string(Brand::name).c_str(), std::string(Brand::version).c_str());
      return 0;
    case Invocation::Help:
      std::fputs(usage().c_str(), stdout);
      return 0;
    case Invocation::Mistake:
      std::fprintf(stderr, "kelvod: unknown argument '%s'\n%s", line.offending.c_str(), usage().c_str());
      return 2;
    case Invocation::Daemon:
      break;
  }
  useDaemonHeap(argv);
  guardMemory();
  ignoreBrokenPipe();
  asio::io_context ctx;
  Spawn::stopAllOnTermination(ctx.get_executor(), kStopGrace, endTurnsAtStop);
  Spawn::adoptOrphans(ctx.get_executor());
  ParentWatch parent(ctx);
  if (auto pid = parentArgument(args); pid && !parent.start(*pid)) return 0;
  return serveUntilExit(ctx);
}

}  // namespace kelvo::Daemon
