// A daemon that stops on SIGTERM or with its parent while the real Claude
// Code runs a command the user allowed, in a session of its own: the tool is
// frozen (SIGSTOP), standing in for one that does not finish within the stop's
// grace. Every process of the turn must end before kelvod does, and the
// command must never finish; a second daemon on another data root keeps its
// own turn running throughout.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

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
using testing::stillAlive;
using testing::waitFor;

constexpr const char* kRootVariable = "KELVO_STOP_ROOT";
// The stopped daemon's command: it would write its file this long after it began.
constexpr auto kCommandTime = 8s;
// The other daemon's: longer than the whole test.
constexpr auto kOtherCommandTime = 60s;

// The command Claude Code is asked to run (both turns get it): a script of
// the project's own, so each daemon's project says how long it takes.
const std::string kCommand = "setsid sh late.sh";

void writeCommand(const fs::path& project, std::chrono::seconds time) {
  std::ofstream(project / "late.sh") << "sleep " << time.count() << " && echo late > late.txt\n";
}

enum class Stop { terminate, parentGoes };

class GracefulStopTest : public testing::TwoHalvesTest {
 protected:
  GracefulStopTest() : TwoHalvesTest(kRootVariable) {}

  // Runs this test again inside a loopback-only namespace, beside the fake
  // model API: the first two requests get the command, the rest a text.
  void runInside() {
    testing::ToolRun run = again();
    auto command = testing::fake::tool("Bash", {{"command", kCommand}, {"description", "Wait, then write late.txt"}});
    command["times"] = 2;
    run.script = testing::fake::script({command}, testing::fake::text("Wrote late.txt."));
    const auto result = sandbox_->run(run);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  }

  // Inside: a daemon runs the command (and with `other`, a second one on
  // another data root, whose turn begins after the first's); the first's
  // tool is frozen and the daemon stopped the way `stop` says.
  void stopMidCommand(Stop stop, bool other) {
    const auto root = inside();
    if (!root) return runInside();
    pid_t parent = -1;
    std::vector<std::string> arguments;
    if (stop == Stop::parentGoes) {
      parent = testing::spawnLogged({"/bin/sleep", "600"}, {}, *root / "parent.log", true);
      ASSERT_GT(parent, 0);
      arguments = {"--parent", std::to_string(parent)};
    }
    DaemonRig daemon(*root, "stopped");
    writeCommand(daemon.project(), kCommandTime);
    ASSERT_NO_FATAL_FAILURE(daemon.start(arguments));
    std::optional<DaemonRig> second;
    if (other) {
      second.emplace(*root, "other");
      writeCommand(second->project(), kOtherCommandTime);
      ASSERT_NO_FATAL_FAILURE(second->start());
    }
    // The other turn begins after the first, and its command runs before
    // the first's is allowed, so the first's runs out its time only after
    // the stop.
    ASSERT_NO_FATAL_FAILURE(daemon.ask("Wait a moment, then write late.txt"));
    DaemonRig::Turn otherTurn;
    if (second) {
      ASSERT_NO_FATAL_FAILURE(second->ask("Wait a while, then write late.txt"));
      ASSERT_NO_FATAL_FAILURE(second->allow());
      otherTurn = second->waitForTheCommand();
      ASSERT_GT(otherTurn.tool, 0);
    }
    ASSERT_NO_FATAL_FAILURE(daemon.allow());
    const auto turn = daemon.waitForTheCommand();
    ASSERT_GT(turn.tool, 0);
    const auto commandEnds = Clock::now() + kCommandTime;
    EXPECT_GE(turn.processes.size(), 3u) << "the tool, the shell and the command";
    ASSERT_EQ(::kill(turn.tool, SIGSTOP), 0);

    if (stop == Stop::terminate) {
      ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
      EXPECT_EQ(daemon.exitStatus(), 128 + SIGTERM);
    } else {
      ASSERT_EQ(::kill(parent, SIGKILL), 0);
      ::waitpid(parent, nullptr, 0);
      EXPECT_EQ(daemon.exitStatus(), 0);
    }
    std::string left;
    const bool ended = waitFor(
        [&] {
          left = stillAlive(turn.processes);
          return left.empty();
        },
        3s);
    EXPECT_TRUE(ended) << "left running 3 s after kelvod exited:" << left << "\n" << daemon.log();
    EXPECT_TRUE(fs::is_empty(daemon.data() / "groups")) << "the stop settled the turn's notes";

    // Past the moment the command would have written its file.
    std::this_thread::sleep_until(commandEnds + 1s);
    EXPECT_FALSE(fs::exists(daemon.project() / "late.txt")) << "the allowed command went on after kelvod stopped";

    if (second) {
      for (int32_t pid : otherTurn.processes) {
        const auto s = ProcessTree::status(pid);
        EXPECT_TRUE(s && s->state != 'Z' && s->state != 'T')
            << "the other daemon's turn lost " << pid << " " << ProcessTree::command(pid).value_or("?");
      }
      const auto state = second->snapshot();
      EXPECT_FALSE(state.agents.at(second->agent()).turns.back().outcome.has_value()) << "the other turn ended";
    }
  }
};

TEST_F(GracefulStopTest, SigtermEndsTheFrozenToolsOwnSessionCommandAndNotAnotherDataRootsTurn) {
  stopMidCommand(Stop::terminate, true);
}

TEST_F(GracefulStopTest, TheParentsExitEndsTheFrozenToolsOwnSessionCommand) { stopMidCommand(Stop::parentGoes, false); }

}  // namespace
}  // namespace kelvo
