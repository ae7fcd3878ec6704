// A Copilot user asks for a file to be edited. Copilot's output is plain
// text, so the files it changed are read from its edit headlines; the turn
// counts the one file it edited and the claimed-file check finds it, rather
// than opening a "Named files were not edited" question. The built kelvod,
// the real Copilot (offline, the fake as its provider) and the fake model API
// share one loopback-only namespace; the test runs its daemon half in there.
#include <gtest/gtest.h>

#include "KelvoDaemon/tests/realtool/keyed_daemon.h"
#include "KelvoDaemon/tests/realtool/two_halves.h"
#include "testing/real_tool.h"

namespace kelvo {
namespace {

using testing::lastOutcome;

constexpr const char* kRootVariable = "KELVO_COPILOT_EDITS_ROOT";
constexpr const char* kTask = "Update README.md to describe add";

class CopilotEditsTest : public testing::TwoHalvesTest {
 protected:
  CopilotEditsTest() : TwoHalvesTest(kRootVariable, testing::ClaudeAs::absent) {}
};

TEST_F(CopilotEditsTest, TheEditedFileIsCountedAndNoMissedEditIsReported) {
  if (const auto root = inside()) {
    testing::KeyedDaemon run(*root);
    ASSERT_NO_FATAL_FAILURE(run.start());
    Ask ask;
    ask.text = kTask;
    ask.workspace = run.project().string();
    ask.pinned =
        Candidate{Harness::copilot, ModelID("claude-sonnet-5-5"), Effort::high, BillingPlan{PlanID::copilot()}};
    RouteDecision routed;
    const Agent a = run.askAndFinish(ask, routed);
    ASSERT_FALSE(a.turns.empty()) << run.daemonLog();
    const TurnOutcome& outcome = lastOutcome(a);
    EXPECT_EQ(outcome.status, TurnStatus(TurnStatusSucceeded{})) << outcome.summary.raw();
    EXPECT_EQ(outcome.filesChanged, std::vector<std::string>{"README.md"});
    ASSERT_TRUE(outcome.witness);
    EXPECT_EQ(outcome.witness->verdict, WitnessVerdict::confirmed);
    for (const auto& entry : run.snapshot().questions) {
      const Question& q = entry.second;
      EXPECT_FALSE(q.agent == a.id && std::holds_alternative<QuestionKindProofMissed>(q.kind)) << q.detail.raw();
    }
    EXPECT_EQ(testing::readFile(run.project() / "README.md"), "# demo\n\nadd adds two numbers.\n");
    return;
  }

  sandbox_->installCopilotForDaemon();
  sandbox_->write("proj/README.md", "# demo\n");
  testing::ToolRun run = again({"/usr/bin/dbus-run-session", "--"});
  run.script = testing::fake::script({testing::fake::tool("edit", {{"path", (sandbox_->proj() / "README.md").string()},
                                                                   {"old_str", "# demo"},
                                                                   {"new_str", "# demo\n\nadd adds two numbers."}}),
                                      testing::fake::text("Updated README.md to describe add.")});
  const auto result = sandbox_->run(run);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

}  // namespace
}  // namespace kelvo
