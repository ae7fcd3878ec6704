#include "KelvoDaemon/turn_groups.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "KelvoCore/log.h"
#include "KelvoCore/process_tree.h"

namespace kelvo::TurnGroups {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "process";
// How long a leader may take to show as stopped.
constexpr auto kStopWait = std::chrono::milliseconds(500);

std::string bootID() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

struct Note {
  pid_t leader = 0;
  uint64_t startTime = 0;
  std::string boot;
};

std::optional<Note> readNote(const fs::path& file) {
  std::ifstream in(file);
  Note n;
  if (!(in >> n.leader >> n.startTime >> n.boot) || n.leader <= 1) return std::nullopt;
  return n;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool signalThrough(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)sig;
  return false;
#endif
}

bool hasExited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool matches(pid_t leader, const Note& note) {
  const auto s = ProcessTree::status(leader);
  return s && s->startTime == note.startTime && s->group == leader && s->state != 'Z' && s->state != 'X';
}

// True when the group was signalled. The leader is held stopped first: a
// stopped process cannot exit by itself, so its pid (and the group's id)
// stays its own until the SIGKILL has gone to the group.
bool stopGroup(const Note& note) {
  const int pidfd = openPidfd(note.leader);
  if (pidfd < 0) {
    if (errno == ESRCH) return false;
    // No pidfds on this kernel: the check and the signal as close as can be.
    if (!matches(note.leader, note)) return false;
    return ::kill(-note.leader, SIGKILL) == 0;
  }
  bool signalled = false;
  // The pidfd was opened before the check: if the check passes, it names the noted process.
  if (matches(note.leader, note) && signalThrough(pidfd, SIGSTOP)) {
    const auto giveUp = std::chrono::steady_clock::now() + kStopWait;
    while (std::chrono::steady_clock::now() < giveUp) {
      const auto s = ProcessTree::status(note.leader);
      if (hasExited(pidfd) || !s || s->state == 'T' || s->state == 't') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!hasExited(pidfd) && matches(note.leader, note)) signalled = ::kill(-note.leader, SIGKILL) == 0;
    signalThrough(pidfd, SIGKILL);
  }
  ::close(pidfd);
  return signalled;
}

}  // namespace

void note(const fs::path& folder, const std::string& turn, pid_t leader) {
  const auto s = ProcessTree::status(leader);
  if (!s) return;  // already gone: nothing to stop later
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / turn;
  const fs::path temporary = folder / (turn + ".new");
  std::ostringstream text;
  text << leader << ' ' << s->startTime << ' ' << bootID() << '\n';
  const std::string bytes = text.str();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) ::close(fd);
  if (written) {
    fs::rename(temporary, file, ec);
    written = !ec;
  }
  if (!written) {
    fs::remove(temporary, ec);
    log::error(kLog, "could not note the process group of turn " + turn);
  }
}

void forget(const fs::path& folder, const std::string& turn) {
  std::error_code ec;
  fs::remove(folder / turn, ec);
}

size_t stopLeftovers(const fs::path& folder) {
  size_t stopped = 0;
  const std::string boot = bootID();
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  for (const auto& file : files) {
    const auto n = readNote(file);
    if (n && !boot.empty() && n->boot == boot && stopGroup(*n)) {
      ++stopped;
      log::info(kLog, "stopped process group " + std::to_string(n->leader) + " that an earlier kelvod left running");
    }
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  return stopped;
}

}  // namespace kelvo::TurnGroups
