#include "agents/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/write.hpp>

#include "KelvoCore/line_transport.h"
#include "KelvoCore/log.h"
#include "KelvoCore/process_tree.h"
#include "KelvoCore/utf8.h"

namespace kelvo {
namespace {

using async::as_tuple;
using async::awaitable;
using async::use_awaitable;
using namespace asio::experimental::awaitable_operators;

std::mutex& liveMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::set<pid_t>& liveSet() {
  static auto* s = new std::set<pid_t>;
  return *s;
}

// The live lock is held across kill() so that a pid cannot be reaped (and
// reused) between the membership test and the signal.
void signalIfLive(pid_t pid, int sig) {
  std::lock_guard lock(liveMutex());
  if (liveSet().count(pid)) ::kill(-pid, sig);
}

// True while a process of the group runs; a zombie leader does not count.
bool groupRuns(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

int exitCodeOf(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return info.si_status;
    case CLD_KILLED:
    case CLD_DUMPED: return 128 + info.si_status;
    default: return -1;
  }
}

// Blocks until the child has exited, leaving it unreaped.
int peekExit(pid_t pid) {
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : exitCodeOf(info);
}

void reapBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
#else
  (void)pid;
  return -1;
#endif
}

// A descriptor closed at scope end unless released.
class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int* put() { return &fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipePair {
  Fd read, write;
};

void makePipe(PipePair& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError("pipe", errno);
  *p.read.put() = fds[0];
  *p.write.put() = fds[1];
}

// posix_spawn's file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void configure(SpawnSetup& s, const Spawn::Command& c, const PipePair* in, const PipePair& out, const PipePair& err) {
  if (in)
    posix_spawn_file_actions_adddup2(&s.actions, in->read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions, err.write.get(), 2);
  if (c.directory) posix_spawn_file_actions_addchdir_np(&s.actions, c.directory->c_str());
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // Also closes descriptors that other code opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
  // A session of its own, so also a group of its own (group id = session id
  // = pid): a process that moves to another group stays in the session, where
  // the socket's gate still finds it.
  posix_spawnattr_setflags(&s.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attributes, &all);
  posix_spawnattr_setsigmask(&s.attributes, &none);
}

// NUL-terminated vectors that point into `storage`.
std::vector<char*> cStrings(std::vector<std::string>& storage) {
  std::vector<char*> v;
  for (auto& s : storage) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

awaitable<void> feed(std::shared_ptr<Spawn::Pipe> pipe, std::string bytes) {
  co_await asio::async_write(*pipe, asio::buffer(bytes), as_tuple(use_awaitable));
  std::error_code ignored;
  pipe->close(ignored);
}

struct DrainState {
  bool readersDone = false;
  async::Task drain;
};

awaitable<void> readThenMark(awaitable<void> readers, std::shared_ptr<DrainState> state) {
  co_await std::move(readers);
  state->readersDone = true;
  state->drain.cancel();
}

// Coroutines started as tasks are free functions taking their state by
// value, and await into a named value before testing it: g++ 12 destroys a
// coroutine lambda's captures twice, and under UBSan it traps on some
// co_await expressions used directly as an if condition.
awaitable<void> cutOffAfter(std::shared_ptr<Spawn> child, async::Clock* clock, async::Duration drain) {
  const bool elapsed = co_await clock->sleep(drain);
  if (!elapsed) co_return;
  log::info("process", "A process of an exited child's group still held its output; stopping the group.");
  child->signal(SIGKILL);
  child->closePipes();
}

awaitable<void> killAfter(std::shared_ptr<Spawn> child, async::Clock* clock, async::Duration timeout) {
  const bool elapsed = co_await clock->sleep(timeout);
  if (elapsed) child->signal(SIGKILL);
}

awaitable<int> exitThenDrain(std::shared_ptr<Spawn> child, std::shared_ptr<DrainState> state, async::Clock* clock,
                             async::Duration drain) {
  int code = co_await child->exited();
  if (!state->readersDone) {
    const auto executor = co_await asio::this_coro::executor;
    state->drain = async::Task::start(executor, cutOffAfter(child, clock, drain));
  }
  co_return code;
}

awaitable<Spawn::Captured> captureOnStrand(Spawn::Command command, async::Duration timeout,
                                           Spawn::CaptureOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto child = Spawn::start(ex, command);
  auto killer = async::Task::start(ex, killAfter(child, options.clock, timeout));
  Spawn::Captured result;
  result.exitCode = co_await child->finish(
      Spawn::readAll(child->stdoutPipe(), result.stdout) && Spawn::readAll(child->stderrPipe(), result.stderr),
      *options.clock, options.drain);
  killer.cancel();
  child->reap();
  co_return result;
}

}  // namespace

SpawnError::SpawnError(std::string call, int error)
    : UserError(call + ": " + std::strerror(error)), call_(std::move(call)), error_(error) {}

std::string Spawn::Captured::string() const { return sanitizeUTF8(stdout); }

std::shared_ptr<Spawn> Spawn::start(const async::Executor& ex, const Command& c) {
  // A child that stops reading its input must fail our write, not end us.
  if (c.input) ignoreBrokenPipe();
  PipePair out, err, in;
  makePipe(out);
  makePipe(err);
  if (c.input) makePipe(in);
  SpawnSetup setup;
  configure(setup, c, c.input ? &in : nullptr, out, err);

  std::vector<std::string> argStore{c.executable};
  argStore.insert(argStore.end(), c.arguments.begin(), c.arguments.end());
  std::vector<std::string> envStore;
  for (const auto& [name, value] : c.environment) envStore.push_back(name + "=" + value);
  auto argv = cStrings(argStore);
  auto envp = cStrings(envStore);

  pid_t pid = -1;
  int rc = 0;
  {
    // Held from the spawn to the insert, so reapStrays never takes a new
    // child for an orphan.
    std::lock_guard lock(liveMutex());
    rc = ::posix_spawn(&pid, c.executable.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc == 0) liveSet().insert(pid);
  }
  out.write.reset();
  err.write.reset();
  in.read.reset();
  if (rc != 0) throw SpawnError("posix_spawn " + std::filesystem::path(c.executable).filename().string(), rc);

  auto child = std::make_shared<Spawn>(Private{}, ex, pid);
  child->out_.assign(out.read.release());
  child->err_.assign(err.read.release());
  if (int fd = openPidfd(pid); fd >= 0)
    child->pidfd_.assign(fd);
  else
    child->watchWithoutPidfd();
  if (c.input) {
    child->in_ = std::make_shared<Pipe>(ex, in.write.release());
    if (c.input->empty())
      child->in_->close();
    else
      asio::co_spawn(ex, feed(child->in_, *c.input), asio::detached);
  }
  return child;
}

Spawn::Spawn(Private, const async::Executor& ex, pid_t pid)
    : pid_(pid), out_(ex), err_(ex), pidfd_(ex) {}

Spawn::~Spawn() {
  if (reaped_) return;
  if (exitCode_) {
    reap();
    return;
  }
  signal(SIGKILL);
  {
    std::lock_guard lock(liveMutex());
    liveSet().erase(pid_);
  }
  std::thread([pid = pid_] { reapBlocking(pid); }).detach();
}

void Spawn::watchWithoutPidfd() {
  exitSeen_ = std::make_shared<async::ThreadSignal>();
  std::thread([seen = exitSeen_, pid = pid_] {
    peekExit(pid);
    seen->raise();
  }).detach();
}

async::awaitable<int> Spawn::exited() {
  if (!exitCode_) {
    if (pidfd_.is_open()) {
      auto [ec] = co_await pidfd_.async_wait(Pipe::wait_read, as_tuple(use_awaitable));
      if (ec) throw std::system_error(ec);
    } else {
      co_await exitSeen_->raised();
    }
    exitCode_ = peekExit(pid_);
  }
  co_return *exitCode_;
}

void Spawn::reap() {
  if (reaped_) return;
  {
    std::lock_guard lock(liveMutex());
    reapBlocking(pid_);
    liveSet().erase(pid_);
  }
  reaped_ = true;
  std::error_code ignored;
  pidfd_.close(ignored);
  if (in_) in_->close(ignored);
}

async::awaitable<int> Spawn::wait() {
  int code = co_await exited();
  reap();
  co_return code;
}

void Spawn::signal(int sig) const { signalIfLive(pid_, sig); }

async::awaitable<int> Spawn::finish(async::awaitable<void> readers, async::Clock& clock, async::Duration drain) {
  auto state = std::make_shared<DrainState>();
  int code = co_await (readThenMark(std::move(readers), state) && exitThenDrain(shared_from_this(), state, &clock, drain));
  closePipes();
  co_return code;
}

void Spawn::closePipes() {
  std::error_code ignored;
  out_.close(ignored);
  err_.close(ignored);
}

async::awaitable<void> Spawn::readAll(Pipe& pipe, std::string& into) {
  std::vector<char> buffer(32768);
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    into.append(buffer.data(), n);
    if (ec || n == 0) co_return;
  }
}

async::awaitable<Spawn::Captured> Spawn::capture(Command command, async::Duration timeout, CaptureOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Captured captured =
      co_await asio::co_spawn(strand, captureOnStrand(std::move(command), timeout, options), use_awaitable);
  co_return captured;
}

async::awaitable<Spawn::Captured> Spawn::capture(Command command, async::Duration timeout) {
  return capture(std::move(command), timeout, CaptureOptions{});
}

void Spawn::stopAll(async::Duration grace, const std::optional<std::set<pid_t>>& only,
                    const std::function<void()>& beforeKill) {
  std::vector<pid_t> targets;
  for (pid_t pid : live())
    if (!only || only->count(pid)) targets.push_back(pid);
  for (pid_t pid : targets) signalIfLive(pid, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!targets.empty() && std::chrono::steady_clock::now() < deadline &&
         std::any_of(targets.begin(), targets.end(), groupRuns))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (beforeKill) beforeKill();
  for (pid_t pid : targets) signalIfLive(pid, SIGKILL);
  if (!only)
    forEachStray([](pid_t stray, const ProcessTree::Status& s) {
      // Still our unreaped child, so its pid (and its own group's id) is its.
      ::kill(s.group == stray ? -stray : stray, SIGKILL);
    });
}

void Spawn::stopAllOnTermination(const async::Executor& ex, async::Duration grace, std::function<void()> beforeKill) {
  // Kept for the life of the process, like the handlers they install.
  static auto* sources = new std::vector<std::unique_ptr<asio::signal_set>>;
  auto& set = sources->emplace_back(std::make_unique<asio::signal_set>(ex, SIGINT, SIGTERM));
  set->async_wait([grace, beforeKill = std::move(beforeKill)](const std::error_code& ec, int sig) {
    if (ec) return;
    stopAll(grace, std::nullopt, beforeKill);
    std::_Exit(128 + sig);
  });
}

void Spawn::adoptOrphans(const async::Executor& ex) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    log::error("process", std::string("cannot adopt orphaned agent processes: ") + std::strerror(errno));
    return;
  }
  static auto* children = new std::vector<std::unique_ptr<asio::signal_set>>;
  auto& set = children->emplace_back(std::make_unique<asio::signal_set>(ex, SIGCHLD));
  struct Watch {
    asio::signal_set* set;
    void operator()(const std::error_code& ec, int) const {
      if (ec) return;
      reapStrays();
      set->async_wait(*this);
    }
  };
  // Asio installs its handler without SA_RESTART; a child's exit must not
  // fail a blocking call on some other thread with EINTR.
  struct sigaction action {};
  if (::sigaction(SIGCHLD, nullptr, &action) == 0) {
    action.sa_flags |= SA_RESTART;
    ::sigaction(SIGCHLD, &action, nullptr);
  }
  set->async_wait(Watch{set.get()});
  reapStrays();
}

void Spawn::reapStrays() {
  forEachStray([](pid_t stray, const ProcessTree::Status& s) {
    if (s.state != 'Z') return;
    int status = 0;
    ::waitpid(stray, &status, WNOHANG);
  });
}

void Spawn::forEachStray(const std::function<void(pid_t, const ProcessTree::Status&)>& visit) {
  const auto own = ProcessTree::status(::getpid());
  if (!own) return;
  std::lock_guard lock(liveMutex());
  for (int32_t child : ProcessTree::children(::getpid())) {
    if (liveSet().count(child)) continue;
    const auto s = ProcessTree::status(child);
    // Every child started here leads a session of its own, so an orphan of
    // one is never in our group; a child in our group is a library's own
    // (which reaps it itself).
    if (!s || s->group == own->group) continue;
    visit(child, *s);
  }
}

std::set<pid_t> Spawn::live() {
  std::lock_guard lock(liveMutex());
  return liveSet();
}

}  // namespace kelvo
