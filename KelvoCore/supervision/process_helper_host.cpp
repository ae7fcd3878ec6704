/*
 * Runs the daemon as a child process and stops stray ones, deciding from what `/proc` and signal 0
 * tell about a pid. `child_` remembers the last spawned pid: `spawnChild` returns it while
 * `isRunning` says it lives, and `isRunning` clears it on reaping the process. `terminate` pins
 * the pid first, then checks name and user, then signals, and that order must stay.
 */
#include "KelvoCore/supervision/process_helper_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kelvo {
namespace {

std::optional<std::string> procFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string commandName(pid_t pid) {
  auto comm = procFile(pid, "comm").value_or("");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Real and effective user both ours; unreadable counts as someone else's.
bool sameUser(pid_t pid) {
  auto status = procFile(pid, "status");
  if (!status) return false;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    // A line such as "Uid:\t1000\t1000\t1000\t1000" lists real, effective, saved and file-system
    // ids; only the first two are compared.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    long real = -1, effective = -1;
    ids >> real >> effective;
    return ids && real == static_cast<long>(getuid()) && effective == static_cast<long>(getuid());
  }
  return false;
}

// The state letter follows the last ')' of /proc/PID/stat (the name may hold one).
bool isZombie(pid_t pid) {
  auto stat = procFile(pid, "stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  // In "7 (kelvod) Z 1" the last ')' is at index 9, so the state letter is at 11, past one space.
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  // Any error but ESRCH lets `terminate` go on and signal by pid number.
  errno = ENOSYS;
  return -1;
#endif
}

bool sendTerm(pid_t pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0;
#else
  (void)pidfd;
#endif
  return kill(pid, SIGTERM) == 0;
}

std::optional<pid_t> spawnDaemon(const std::filesystem::path& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The daemon installs its own handlers; it must not inherit our blocked or ignored signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string path = executable.string(), parent = std::to_string(getpid());
  std::vector<char*> argv = {path.data(), const_cast<char*>("--parent"), parent.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno. `path` and `parent` own the
  // bytes `argv` points to, so they must live through this call.
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<pid_t> ProcessHelperHost::spawnChild() {
  if (child_ && isRunning(*child_)) return child_;
  child_.reset();
  // A failed exec may surface only as a child exiting with 127, so a missing or non-executable
  // file is caught before spawning.
  if (access(executable_.c_str(), X_OK) != 0) return std::nullopt;
  child_ = spawnDaemon(executable_);
  return child_;
}

bool ProcessHelperHost::terminate(pid_t pid) {
  // To kill(), 0 and negative numbers mean process groups, not one process.
  if (pid <= 1 || pid == getpid()) return false;
  int pidfd = openPidfd(pid);
  if (pidfd < 0 && errno == ESRCH) return false;
  bool allowed = commandName(pid) == "kelvod" && sameUser(pid);
  bool sent = allowed && sendTerm(pid, pidfd);
  if (pidfd >= 0) close(pidfd);
  return sent;
}

bool ProcessHelperHost::isRunning(pid_t pid) {
  if (pid <= 0) return false;
  if (child_ == pid) {
    int status = 0;
    // With WNOHANG a live child yields 0 and falls through to the checks below. Once reaped, the
    // pid may be reused, so `child_` must forget it.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      child_.reset();
      return false;
    }
  }
  // EPERM still proves that the process exists, under another user.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  return !isZombie(pid);
}

}  // namespace kelvo
