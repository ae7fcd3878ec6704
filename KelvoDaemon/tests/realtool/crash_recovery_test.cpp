// A daemon killed while the real Claude Code runs a Bash command the user
// allowed: the next daemon must end everything the turn started before the
// turn is reported as ended, although Claude Code runs the command in a
// session of its own. The built kelvod, the tool and the fake model API
// share one loopback-only namespace; the daemon refuses requests from a
// process it cannot see, so each test runs its other half in there too (the
// same test, started again inside with KELVO_RECOVERY_ROOT set).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "KelvoCore/process_tree.h"
#include "KelvoCore/turn.h"
#include "KelvoDaemon/tests/realtool/daemon_rig.h"
#include "KelvoDaemon/tests/realtool/two_halves.h"
#include "testing/component.h"
#include "testing/real_tool.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DaemonRig;
using testing::waitFor;

constexpr const char* kRootVariable = "KELVO_RECOVERY_ROOT";
constexpr const char* kDaemon = "data";
// The command's length: long enough to outlive a restart on a loaded machine.
constexpr auto kCommandTime = 8s;

// The half inside the namespace: a daemon, its turn, its death and the next one.
class Inside {
 public:
  explicit Inside(const fs::path& root) : root_(root), daemon_(root, kDaemon) {}
  ~Inside() {
    if (foreign_ > 0) {
      ::kill(foreign_, SIGKILL);
      ::waitpid(foreign_, nullptr, 0);
    }
  }

  fs::path late() const { return daemon_.project() / "late.txt"; }

  void startDaemon() { daemon_.start(); }

  // Claude Code asks to run the command; allowed at once, without the undo window.
  void askAndAllow() {
    ASSERT_NO_FATAL_FAILURE(daemon_.ask("Wait a moment, then write late.txt"));
    ASSERT_NO_FATAL_FAILURE(daemon_.allow());
  }

  // Once the command runs: everything below the daemon, and the tool.
  void waitForTheCommand() {
    const auto turn = daemon_.waitForTheCommand();
    commandEnds_ = Clock::now() + kCommandTime;
    turn_ = turn.processes;
    tool_ = turn.tool;
    ASSERT_GT(tool_, 0);
    EXPECT_GE(turn_.size(), 3u) << "the tool, the shell and the command";
  }

  void killDaemon() {
    ASSERT_EQ(::kill(daemon_.pid(), SIGKILL), 0);
    daemon_.exitStatus();
  }

  // The tool dies too, and another program takes its pid, in a session of
  // its own, as the tool had. The namespace's last pid is ours to set.
  void killToolAndTakeItsPid() {
    ASSERT_EQ(::kill(tool_, SIGKILL), 0);
    // The pid is free once the tool is reaped and its group is empty (its
    // approval bridge quits when the tool's pipe closes).
    const bool taken = waitFor(
        [&] {
          if (foreign_ > 0) {
            ::kill(foreign_, SIGKILL);
            ::waitpid(foreign_, nullptr, 0);
          }
          std::ofstream("/proc/sys/kernel/ns_last_pid") << tool_ - 1;
          foreign_ = testing::spawnLogged({"/bin/sleep", "600"}, {"PATH=/usr/bin:/bin"}, root_ / "foreign.log", true);
          return foreign_ == tool_;
        },
        20s);
    ASSERT_TRUE(taken) << "no process could take the tool's pid";
    turn_.erase(tool_);
  }

  void expectTheTurnEnded() {
    std::string left;
    const bool ended = waitFor(
        [&] {
          left = testing::stillAlive(turn_);
          return left.empty();
        },
        5s);
    EXPECT_TRUE(ended) << "left running 5 s after the restart:" << left << "\n" << daemon_.log();

    // The turn is reported as ended by the interruption.
    std::optional<TurnOutcome> outcome;
    EXPECT_TRUE(waitFor(
        [&] {
          const auto state = daemon_.snapshot();
          const auto& turns = state.agents.at(daemon_.agent()).turns;
          if (!turns.empty()) outcome = turns.back().outcome;
          return outcome.has_value();
        },
        30s));
    if (outcome) {
      const auto* failed = std::get_if<TurnStatusFailed>(&outcome->status);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->reason, TurnOutcome::interruptedReason());
    }

    // Past the moment the command would have written its file.
    std::this_thread::sleep_until(commandEnds_ + 2s);
    EXPECT_FALSE(fs::exists(late())) << "the allowed command went on after the restart";
    if (foreign_ > 0) {
      const auto s = ProcessTree::status(foreign_);
      ASSERT_TRUE(s.has_value()) << "the program that took the tool's pid was ended";
      EXPECT_NE(s->state, 'T') << "the program that took the tool's pid was left stopped";
    }
  }

 private:
  fs::path root_;
  DaemonRig daemon_;
  pid_t tool_ = -1, foreign_ = -1;
  std::set<int32_t> turn_;
  Clock::time_point commandEnds_;
};

class CrashRecoveryTest : public testing::TwoHalvesTest {
 protected:
  CrashRecoveryTest() : TwoHalvesTest(kRootVariable) {}

  // Runs this test again inside a loopback-only namespace, beside the fake
  // model API that asks for the command.
  void runInside() {
    const fs::path root = sandbox_->home().parent_path();
    testing::ToolRun run = again();
    const std::string command = "sleep " + std::to_string(kCommandTime.count()) + " && echo late > " +
                                (DaemonRig::projectOf(root, kDaemon) / "late.txt").string();
    run.script = testing::fake::script(
        {testing::fake::tool("Bash", {{"command", command}, {"description", "Wait, then write late.txt"}}),
         testing::fake::text("Wrote late.txt.")});
    const auto result = sandbox_->run(run);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  }

  // Outside, runs this test inside; inside, kills the daemon while the
  // allowed command runs (and the tool too), then starts the next daemon.
  void killMidCommand(bool toolToo) {
    const auto root = inside();
    if (!root) return runInside();
    Inside run(*root);
    ASSERT_NO_FATAL_FAILURE(run.startDaemon());
    ASSERT_NO_FATAL_FAILURE(run.askAndAllow());
    ASSERT_NO_FATAL_FAILURE(run.waitForTheCommand());
    ASSERT_NO_FATAL_FAILURE(run.killDaemon());
    if (toolToo) {
      ASSERT_NO_FATAL_FAILURE(run.killToolAndTakeItsPid());
    }
    ASSERT_NO_FATAL_FAILURE(run.startDaemon());
    run.expectTheTurnEnded();
  }
};

TEST_F(CrashRecoveryTest, ACommandTheToolRunsEndsWithTheTurnAfterTheDaemonIsKilled) { killMidCommand(false); }

// The tool dies after the daemon did: its command, reparented to init, is
// found all the same, and the program that took the tool's pid is left alone.
TEST_F(CrashRecoveryTest, ACommandOutlivingItsToolEndsAndWhoeverTookTheToolsPidStays) { killMidCommand(true); }

}  // namespace
}  // namespace kelvo
