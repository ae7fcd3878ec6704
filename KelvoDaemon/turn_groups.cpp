#include "KelvoDaemon/turn_groups.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "KelvoCore/log.h"
#include "KelvoCore/private_folder.h"
#include "KelvoCore/process_tree.h"
#include "KelvoCore/typed_id.h"
#include "KelvoCore/write_fully.h"

namespace kelvo::TurnGroups {
namespace {

namespace fs = std::filesystem;
using ProcessTree::Status;

constexpr std::string_view kLog = "process";
// How long the frozen processes of one round may take to show as stopped.
constexpr auto kStopWait = std::chrono::milliseconds(500);
// A bound on the search's rounds; each finds at least one new process.
constexpr int kMaxRounds = 64;

// The boot's id cannot change while this process runs: read once.
const std::string& bootID() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  return id;
}

// Now, in the unit and clock of /proc's start times.
uint64_t ticksSinceBoot() {
  timespec t{};
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  const auto hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(t.tv_sec) * hz + static_cast<uint64_t>(t.tv_nsec) / (1000000000 / hz);
}

struct Note {
  std::string turn;
  Mark mark;
  pid_t leader = 0;  // 0 until the tool started
  uint64_t leaderStart = 0;
};

// The leader's fields are optional: a daemon that died before its tool ran
// leaves a note with the marker alone.
std::optional<Note> readNote(const fs::path& file) {
  std::ifstream in(file);
  Note n;
  n.turn = file.filename().string();
  if (!(in >> n.mark.value >> n.mark.boot >> n.mark.since)) return std::nullopt;
  if (!(in >> n.leader >> n.leaderStart)) {
    n.leader = 0;
    n.leaderStart = 0;
  }
  if (n.leader < 0 || n.leader == 1 || n.mark.value.empty()) return std::nullopt;
  return n;
}

// The folder is made private once per process (and again if it went
// meanwhile), not on every note.
bool prepared(const fs::path& folder, bool again) {
  static std::mutex mutex;
  static std::set<fs::path> done;
  std::lock_guard lock(mutex);
  if (!again && done.contains(folder)) return true;
  try {
    preparePrivateFolder(folder);
  } catch (const fs::filesystem_error&) {
    return false;  // the write that follows fails and says so
  }
  done.insert(folder);
  return true;
}

// Opens the note with `flags`, making the folder first when it is missing.
int openNote(const fs::path& folder, const std::string& turn, int flags) {
  prepared(folder, false);
  const fs::path file = folder / turn;
  int fd = ::open(file.c_str(), flags | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && (flags & O_CREAT) && prepared(folder, true))
    fd = ::open(file.c_str(), flags | O_WRONLY | O_CLOEXEC, 0600);
  return fd;
}

void writeNote(const fs::path& folder, const std::string& turn, int flags, const std::string& bytes) {
  const int fd = openNote(folder, turn, flags);
  const bool written = fd >= 0 && writeFully(fd, bytes) == 0;
  if (fd >= 0) ::close(fd);
  if (!written) log::error(kLog, "could not note the processes of turn " + turn);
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

bool isDead(const Status& s) { return s.state == 'Z' || s.state == 'X'; }

// A live process of this user, as one pass over /proc saw it.
struct Seen {
  Status status;
  std::optional<std::string> marker;  // the first kVariable entry of its environment
};

std::optional<std::string> markerOf(int32_t pid) {
  const std::string prefix = std::string(kVariable) + "=";
  for (const auto& entry : ProcessTree::environment(pid))
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  return std::nullopt;
}

// The processes that could belong to a turn that began at `since`.
std::map<int32_t, Seen> scan(uint64_t since) {
  std::map<int32_t, Seen> out;
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  for (int32_t pid : ProcessTree::all()) {
    if (pid == self || pid <= 1) continue;
    const auto s = ProcessTree::status(pid);
    if (!s || isDead(*s) || s->startTime < since || ProcessTree::owner(pid) != uid) continue;
    out.emplace(pid, Seen{*s, markerOf(pid)});
  }
  return out;
}

// The noted turn's processes among `seen`.
std::set<int32_t> belongingTo(const Note& n, const std::map<int32_t, Seen>& seen) {
  std::set<int32_t> found;
  bool leaderHolds = false;
  for (const auto& [pid, p] : seen) {
    if (p.status.startTime < n.mark.since) continue;
    const bool isLeader = n.leader > 0 && pid == n.leader && p.status.startTime == n.leaderStart;
    leaderHolds = leaderHolds || isLeader;
    if (isLeader || p.marker == n.mark.value) found.insert(pid);
  }
  // The leader's id names its group and session only while they are its
  // own: the leader lives, or one of the turn's own processes is in them.
  const auto inLeaders = [&](const Status& s) { return s.group == n.leader || s.session == n.leader; };
  const bool ownsGroup =
      n.leader > 0 && (leaderHolds || std::any_of(found.begin(), found.end(),
                                                  [&](int32_t pid) { return inLeaders(seen.at(pid).status); }));
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : seen) {
      if (found.contains(pid) || p.status.startTime < n.mark.since) continue;
      if (found.contains(p.status.parent) || (ownsGroup && inLeaders(p.status))) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  return found;
}

// The processes found so far, held stopped through pidfds opened before
// each was checked, so a signal never reaches a process that took a pid
// over.
class Freezer {
 public:
  Freezer() = default;
  Freezer(const Freezer&) = delete;
  Freezer& operator=(const Freezer&) = delete;
  ~Freezer() {
    for (const auto& [pid, fd] : held_)
      if (fd >= 0) ::close(fd);
  }

  // True when `pid` is newly held.
  bool hold(int32_t pid, uint64_t startTime) {
    if (held_.contains(pid)) return false;
    const int fd = openPidfd(pid);
    if (fd < 0 && errno == ESRCH) return false;
    const auto s = ProcessTree::status(pid);
    if (!s || isDead(*s) || s->startTime != startTime) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    // Without pidfds (kernels before 5.3) the check and the signal come as
    // close together as they can.
    if (fd >= 0 ? !signalThrough(fd, SIGSTOP) : ::kill(pid, SIGSTOP) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    held_.emplace(pid, fd);
    return true;
  }

  // Until every held process shows as stopped or gone: one stopped cannot
  // fork any more, so the next search round sees all it started.
  void settle() const {
    const auto giveUp = std::chrono::steady_clock::now() + kStopWait;
    while (std::chrono::steady_clock::now() < giveUp && !std::all_of(held_.begin(), held_.end(), isStill))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void killAll() const {
    for (const auto& [pid, fd] : held_)
      if (fd >= 0)
        signalThrough(fd, SIGKILL);
      else
        ::kill(pid, SIGKILL);
  }

  size_t size() const { return held_.size(); }

 private:
  static bool isStill(const std::pair<const int32_t, int>& entry) {
    if (entry.second >= 0 && hasExited(entry.second)) return true;
    const auto s = ProcessTree::status(entry.first);
    return !s || isDead(*s) || s->state == 'T' || s->state == 't';
  }

  std::map<int32_t, int> held_;
};

std::vector<fs::path> noteFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  return files;
}

}  // namespace

Mark begin(const fs::path& folder, const std::string& turn) {
  Mark mark{makeUUIDv4(), bootID(), ticksSinceBoot()};
  writeNote(folder, turn, O_CREAT | O_TRUNC, mark.value + ' ' + mark.boot + ' ' + std::to_string(mark.since) + '\n');
  return mark;
}

void started(const fs::path& folder, const std::string& turn, const Mark&, pid_t leader) {
  const auto s = ProcessTree::status(leader);
  // A leader already gone leaves its marked children to the marker alone.
  if (!s) return;
  // Appended to the note begin() wrote; a note forgotten meanwhile is not
  // made again.
  writeNote(folder, turn, O_APPEND, std::to_string(leader) + ' ' + std::to_string(s->startTime) + '\n');
}

void forget(const fs::path& folder, const std::string& turn) {
  std::error_code ec;
  fs::remove(folder / turn, ec);
}

size_t endNotedTurns(const fs::path& folder, Ending why, std::set<std::string>* turns) {
  const auto files = noteFiles(folder);
  const std::string& boot = bootID();
  std::vector<Note> notes;
  for (const auto& file : files)
    if (auto n = readNote(file); n && !boot.empty() && n->mark.boot == boot) notes.push_back(*n);

  Freezer frozen;
  std::map<std::string, size_t> perTurn;
  if (!notes.empty()) {
    const uint64_t since =
        std::min_element(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.mark.since < b.mark.since; })
            ->mark.since;
    for (int round = 0; round < kMaxRounds; ++round) {
      const auto seen = scan(since);
      bool grew = false;
      for (const auto& n : notes)
        for (int32_t pid : belongingTo(n, seen))
          if (frozen.hold(pid, seen.at(pid).status.startTime)) {
            grew = true;
            ++perTurn[n.turn];
          }
      if (!grew) break;
      frozen.settle();
    }
    frozen.killAll();
  }
  const std::string whose = why == Ending::daemonStops ? " as kelvod stops" : " that an earlier kelvod left running";
  for (const auto& [turn, count] : perTurn) {
    log::info(kLog, "ended " + std::to_string(count) + " processes of turn " + turn + whose);
    if (turns) turns->insert(turn);
  }
  for (const auto& file : files) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  return frozen.size();
}

}  // namespace kelvo::TurnGroups
