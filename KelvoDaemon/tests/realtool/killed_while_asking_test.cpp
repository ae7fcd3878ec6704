// The daemon killed while the real Claude Code waits for the user's answer
// to a permission question: the approval bridge loses its daemon. Whatever
// it answered the tool would send to its model, a request nobody wanted;
// it must answer nothing, so the tool asks its model nothing more until the
// next daemon ends it. The built kelvod, the tool and the fake model API
// share one loopback-only namespace (the test's other half, see
// two_halves.h).
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "KelvoCore/process_tree.h"
#include "KelvoDaemon/tests/realtool/daemon_rig.h"
#include "KelvoDaemon/tests/realtool/two_halves.h"
#include "testing/real_tool.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonRig;
using testing::waitFor;

constexpr const char* kRootVariable = "KELVO_ASKING_ROOT";
constexpr const char* kDaemon = "data";

// The approval bridge below `daemon` and the tool it serves.
struct Asking {
  pid_t bridge = -1, tool = -1;
};
Asking askingBelow(pid_t daemon) {
  Asking found;
  for (int32_t pid : ProcessTree::all()) {
    const auto args = ProcessTree::arguments(pid);
    if (args.size() == 2 && args[1] == "mcp-approve" && ProcessTree::descends(pid, {daemon})) {
      found.bridge = pid;
      found.tool = ProcessTree::parent(pid).value_or(-1);
    }
  }
  return found;
}

class KilledWhileAskingTest : public testing::TwoHalvesTest {
 protected:
  KilledWhileAskingTest() : TwoHalvesTest(kRootVariable) {}
};

TEST_F(KilledWhileAskingTest, TheToolAsksItsModelNothingMoreUntilTheNextDaemonEndsIt) {
  const auto root = inside();
  if (!root) {
    testing::ToolRun run = again();
    run.script = testing::fake::script(
        {testing::fake::tool(
             "Write",
             {{"file_path", (DaemonRig::projectOf(sandbox_->home().parent_path(), kDaemon) / "hello.txt").string()},
              {"content", "hello\n"}}),
         testing::fake::text("Wrote hello.txt.")});
    const auto result = sandbox_->run(run);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.modelRequests().size(), 1u) << "a request went to the model after the daemon was killed";
    return;
  }
  DaemonRig daemon(*root, kDaemon);
  ASSERT_NO_FATAL_FAILURE(daemon.start());
  ASSERT_NO_FATAL_FAILURE(daemon.ask("Write hello.txt"));
  std::optional<QuestionID> question;
  ASSERT_NO_FATAL_FAILURE(daemon.waitForPermission(question));
  const Asking asking = askingBelow(daemon.pid());
  ASSERT_GT(asking.tool, 0) << "no approval bridge below the daemon";
  ASSERT_EQ(::kill(daemon.pid(), SIGKILL), 0);
  daemon.exitStatus();

  // Told anything, the tool would ask its model and, answered, end.
  EXPECT_FALSE(waitFor([&] { return !testing::alive(asking.tool); }, 4s)) << "the tool went on without its daemon";
  EXPECT_TRUE(testing::alive(asking.bridge));
  EXPECT_FALSE(fs::exists(daemon.project() / "hello.txt"));

  ASSERT_NO_FATAL_FAILURE(daemon.start());
  EXPECT_TRUE(waitFor(
      [&] {
        return testing::stillAlive({asking.tool, asking.bridge}).empty();
      },
      20s))
      << testing::stillAlive({asking.tool, asking.bridge}) << "\n"
      << daemon.log();
}

}  // namespace
}  // namespace kelvo
