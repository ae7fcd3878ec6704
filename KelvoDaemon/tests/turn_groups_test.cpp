#include "KelvoDaemon/turn_groups.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "KelvoCore/process_tree.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done) {
  for (const auto giveUp = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return false;
  }
}

bool alive(pid_t pid) {
  const auto s = ProcessTree::status(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

// Shell processes started for one test, each in a session of its own as the
// daemon starts tools, and each writing the pids of the processes it starts
// into files of the test's folder. All carry the folder in DIR, which marks
// what still runs at the end, orphans included, to be killed.
class Processes {
 public:
  explicit Processes(const fs::path& dir) : dir_(dir) {}
  ~Processes() {
    const std::string tag = "DIR=" + dir_.string();
    for (int32_t pid : ProcessTree::all()) {
      const auto env = ProcessTree::environment(pid);
      if (std::find(env.begin(), env.end(), tag) != env.end()) ::kill(pid, SIGKILL);
    }
    for (pid_t pid : started_) ::waitpid(pid, nullptr, 0);
  }

  pid_t start(const std::string& script, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> args = {"/bin/sh", "-c", script}, env = {"PATH=/usr/bin:/bin", "DIR=" + dir_.string()};
    env.insert(env.end(), environment.begin(), environment.end());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    auto argv = pointers(args), envp = pointers(env);
    if (::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // The pid a script wrote to $DIR/name.
  pid_t named(const std::string& name) {
    pid_t pid = 0;
    waitFor([&] {
      std::ifstream in(dir_ / name);
      return static_cast<bool>(in >> pid) && alive(pid);
    });
    return pid;
  }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  fs::path dir_;
  std::vector<pid_t> started_;
};

// A tool that starts a command the way Claude Code does: in a session of
// its own (setsid), whose parent then quits, with a child of its own that
// dropped the marker. The leader also has a background job in its group.
std::string toolScript(const std::string& prefix) {
  const std::string p = "$DIR/" + prefix;
  return "setsid -f sh -c 'echo $$ > " + p + "-command; env -u KELVOD_TURN sh -c \"echo \\$\\$ > " + p +
         "-unmarked; exec sleep 600\" & exec sleep 600'; sleep 600 & echo $! > " + p + "-job; echo $$ > " + p +
         "-leader; exec sleep 600";
}

std::string markerOf(const TurnGroups::Mark& mark) { return std::string(TurnGroups::kVariable) + "=" + mark.value; }

void rewriteNote(const fs::path& file, const std::function<void(std::vector<std::string>&)>& edit) {
  std::ifstream in(file);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  edit(fields);
  std::ofstream out(file);
  for (const auto& f : fields) out << f << ' ';
  out << '\n';
}

TEST(TurnGroups, EveryProcessOfANotedTurnEndsAndNoOtherDoes) {
  testing::TempDir dir;
  const fs::path folder = TurnGroups::folder(dir.path());
  Processes p(dir.path());

  // Started before the turn began; it copies the turn's marker afterwards.
  ASSERT_GT(p.start("echo $$ > $DIR/copier; while [ ! -s $DIR/marker ]; do sleep 0.01; done; "
                    "exec env \"$(cat $DIR/marker)\" sleep 600"),
            0);
  const pid_t copier = p.named("copier");
  std::this_thread::sleep_for(30ms);  // a few clock ticks of /proc's start times

  // A live tool, and one that died after the daemon did.
  const auto live = TurnGroups::begin(folder, "turn-live");
  const pid_t liveLeader = p.start(toolScript("live"), {markerOf(live)});
  TurnGroups::started(folder, "turn-live", live, liveLeader);
  const auto orphaned = TurnGroups::begin(folder, "turn-orphaned");
  const pid_t orphanedLeader = p.start(toolScript("orphaned"), {markerOf(orphaned)});
  TurnGroups::started(folder, "turn-orphaned", orphaned, orphanedLeader);
  // The daemon died between starting the tool and noting its pid.
  const auto unnoted = TurnGroups::begin(folder, "turn-unnoted");
  p.start(toolScript("unnoted"), {markerOf(unnoted)});

  // A process that got a noted pid after the tool ended (its start time
  // differs), with a job in its group; another daemon's turn; and a turn of
  // an earlier boot.
  const auto reusedMark = TurnGroups::begin(folder, "turn-reused");
  const pid_t reused = p.start("sleep 600 & echo $! > $DIR/reused-job; exec sleep 600");
  TurnGroups::started(folder, "turn-reused", reusedMark, reused);
  rewriteNote(folder / "turn-reused", [](auto& f) { f[4] = std::to_string(std::stoull(f[4]) + 1); });
  p.start(toolScript("other"), {std::string(TurnGroups::kVariable) + "=another-daemons-turn"});
  const auto earlier = TurnGroups::begin(folder, "turn-earlier-boot");
  p.start(toolScript("earlier"), {markerOf(earlier)});
  rewriteNote(folder / "turn-earlier-boot", [](auto& f) { f[1] = "00000000-0000-0000-0000-000000000000"; });
  std::ofstream(folder / "turn-unreadable") << "not a note";

  std::ofstream(dir / "marker") << markerOf(live);
  std::map<std::string, pid_t> ours, others = {{"copier", copier}, {"reused", reused}};
  for (const char* turn : {"live", "orphaned", "unnoted"})
    for (const char* what : {"leader", "job", "command", "unmarked"})
      ours[std::string(turn) + "-" + what] = p.named(std::string(turn) + "-" + what);
  for (const char* name : {"reused-job", "other-leader", "other-command", "earlier-leader", "earlier-command"})
    others[name] = p.named(name);
  ASSERT_TRUE(waitFor([&] {
    const auto env = ProcessTree::environment(copier);
    return std::find(env.begin(), env.end(), markerOf(live)) != env.end();
  })) << "the copier never copied";
  ::kill(orphanedLeader, SIGKILL);
  ::waitpid(orphanedLeader, nullptr, 0);
  ours.erase("orphaned-leader");

  struct stat st {};
  ASSERT_EQ(::stat((folder / "turn-live").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(TurnGroups::endNotedTurns(folder, TurnGroups::Ending::leftByEarlierDaemon), ours.size());
  for (const auto& [name, pid] : ours) EXPECT_TRUE(waitFor([pid = pid] { return !alive(pid); })) << name;
  for (const auto& [name, pid] : others) EXPECT_TRUE(alive(pid)) << name;
  for (const auto& [name, pid] : others)
    EXPECT_NE(ProcessTree::status(pid)->state, 'T') << name << " was left stopped";
  EXPECT_TRUE(fs::is_empty(folder)) << "every note is settled";
}

// The leader is noted by a line added once the tool runs: a leader that
// dropped the marker is still ended, and the job in its group with it.
TEST(TurnGroups, TheNotedLeaderIsEndedWithoutTheMarker) {
  testing::TempDir dir;
  const fs::path folder = TurnGroups::folder(dir.path());
  Processes p(dir.path());
  const auto mark = TurnGroups::begin(folder, "turn");
  const pid_t leader = p.start("sleep 600 & echo $! > $DIR/job; exec sleep 600");
  TurnGroups::started(folder, "turn", mark, leader);
  const pid_t job = p.named("job");
  ASSERT_GT(job, 0);
  EXPECT_EQ(TurnGroups::endNotedTurns(folder, TurnGroups::Ending::leftByEarlierDaemon), 2u);
  EXPECT_TRUE(waitFor([&] { return !alive(leader) && !alive(job); }));
}

TEST(TurnGroups, AForgottenTurnLeavesNoNote) {
  testing::TempDir dir;
  const fs::path folder = TurnGroups::folder(dir.path());
  Processes p(dir.path());
  const auto mark = TurnGroups::begin(folder, "turn");
  const pid_t leader = p.start("exec sleep 600", {markerOf(mark)});
  TurnGroups::started(folder, "turn", mark, leader);
  EXPECT_TRUE(fs::exists(folder / "turn"));
  // The notes name the user's processes: private as the rest of the data root.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "turn").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  TurnGroups::forget(folder, "turn");
  EXPECT_EQ(TurnGroups::endNotedTurns(folder, TurnGroups::Ending::leftByEarlierDaemon), 0u);
  EXPECT_TRUE(alive(leader));
}

}  // namespace
}  // namespace kelvo
