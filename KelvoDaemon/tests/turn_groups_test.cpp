#include "KelvoDaemon/turn_groups.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "KelvoCore/process_tree.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// A tool stand-in leading its own session and group, with a background job
// in the group; killed and reaped at the end whatever the test did.
class Group {
 public:
  Group() {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> args = {"/bin/sh", "-c", "sleep 600 & exec sleep 600"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&leader, "/bin/sh", nullptr, &attributes, argv.data(), environ) != 0) leader = -1;
    posix_spawnattr_destroy(&attributes);
    // Both processes in place: the background job started before the exec.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (leader > 0 && ProcessTree::groupMembers(leader).size() < 2 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Group() {
    if (leader <= 0) return;
    ::kill(-leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
  }
  // The leader may already be a zombie of ours: its group members count.
  bool running() const { return !ProcessTree::groupMembers(leader).empty(); }

  pid_t leader = -1;
};

std::string noteOf(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool gone(const Group& g) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g.running() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !g.running();
}

TEST(TurnGroups, OnlyAGroupWhoseLeaderIsTheNotedProcessIsStopped) {
  testing::TempDir dir;
  const fs::path folder = TurnGroups::folder(dir.path());
  Group left, reused, otherBoot;
  ASSERT_GT(left.leader, 0);
  ASSERT_GT(reused.leader, 0);
  ASSERT_GT(otherBoot.leader, 0);
  for (const Group* g : {&left, &reused, &otherBoot}) ASSERT_EQ(ProcessTree::groupMembers(g->leader).size(), 2u);

  TurnGroups::note(folder, "turn-left", left.leader);
  // The same pid, but not the process that was noted: its start time differs.
  TurnGroups::note(folder, "turn-reused", reused.leader);
  {
    std::istringstream note(noteOf(folder / "turn-reused"));
    uint64_t start = 0;
    std::string pid, boot;
    note >> pid >> start >> boot;
    std::ofstream(folder / "turn-reused") << pid << ' ' << start + 1 << ' ' << boot << '\n';
  }
  // Start times of another boot say nothing about this one.
  TurnGroups::note(folder, "turn-other-boot", otherBoot.leader);
  {
    std::istringstream note(noteOf(folder / "turn-other-boot"));
    std::string pid, start;
    note >> pid >> start;
    std::ofstream(folder / "turn-other-boot") << pid << ' ' << start << " 00000000-0000-0000-0000-000000000000\n";
  }
  std::ofstream(folder / "turn-unreadable") << "not a note";
  std::ofstream(folder / "turn-init") << "1 0 x\n";

  struct stat st {};
  ASSERT_EQ(::stat((folder / "turn-left").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(TurnGroups::stopLeftovers(folder), 1u);
  EXPECT_TRUE(gone(left)) << "both processes of the noted group";
  EXPECT_TRUE(reused.running());
  EXPECT_EQ(ProcessTree::groupMembers(reused.leader).size(), 2u);
  EXPECT_EQ(ProcessTree::groupMembers(otherBoot.leader).size(), 2u);
  EXPECT_TRUE(fs::is_empty(folder)) << "every note is settled";
}

TEST(TurnGroups, AForgottenTurnLeavesNoNote) {
  testing::TempDir dir;
  const fs::path folder = TurnGroups::folder(dir.path());
  Group g;
  ASSERT_GT(g.leader, 0);
  TurnGroups::note(folder, "turn", g.leader);
  EXPECT_TRUE(fs::exists(folder / "turn"));
  TurnGroups::forget(folder, "turn");
  EXPECT_EQ(TurnGroups::stopLeftovers(folder), 0u);
  EXPECT_TRUE(g.running());
}

}  // namespace
}  // namespace kelvo
