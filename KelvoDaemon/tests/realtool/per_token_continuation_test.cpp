// A user whose Claude Code runs only on the Anthropic key saved in the app
// (the tool signed out) continues its agent: naming the agent is picking it,
// so the follow-up resumes the same session in the same folder on the key,
// and the turn costs what it alone used. The built kelvod, the real Claude
// Code, a Secret Service of the test's own and the fake model API share one
// loopback-only namespace; the daemon refuses requests from a process it
// cannot see, so the test runs its other half in there too (the same test,
// started again inside a private session bus with KELVO_PER_TOKEN_ROOT set).
#include <gtest/gtest.h>

#include "KelvoDaemon/tests/realtool/keyed_daemon.h"
#include "KelvoDaemon/tests/realtool/two_halves.h"
#include "testing/real_tool.h"

namespace kelvo {
namespace {

constexpr const char* kRootVariable = "KELVO_PER_TOKEN_ROOT";

using testing::lastOutcome;

class PerTokenContinuationTest : public testing::TwoHalvesTest {
 protected:
  PerTokenContinuationTest() : TwoHalvesTest(kRootVariable, testing::ClaudeAs::keyOnly) {}
};

TEST_F(PerTokenContinuationTest, ATargetedFollowUpResumesTheAgentsSessionInItsFolderOnTheKey) {
  if (const auto root = inside()) {
    testing::KeyedDaemon run(*root);
    ASSERT_NO_FATAL_FAILURE(run.start(Provider::anthropic, "sk-ant-fake-key"));

    // The first task: nothing runs unpicked, so the user picks Claude.
    Ask first;
    first.text = "Say hello";
    first.workspace = (*root / "proj").string();
    first.pinned =
        Candidate{Harness::claudeCode, ModelID("claude-sonnet-5-5"), Effort::high, BillingAPIKey{Provider::anthropic}};
    RouteDecision routed;
    const Agent before = run.askAndFinish(first, routed);
    ASSERT_TRUE(before.sessionRef) << run.daemonLog();
    ASSERT_EQ(lastOutcome(before).status, TurnStatus(TurnStatusSucceeded{})) << lastOutcome(before).summary.raw();

    // The follow-up names the agent (a reply, the continue field) and picks nothing.
    Ask next;
    next.text = "Say it again";
    next.target = before.id;
    const Agent after = run.askAndFinish(next, routed);
    EXPECT_EQ(routed.continuation, Continuation(ContinuationResume{before.id}));
    EXPECT_EQ(routed.candidate.billing, Billing(BillingAPIKey{Provider::anthropic}));
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(run.snapshot().agents.size(), 1u);
    ASSERT_EQ(after.turns.size(), 2u);
    EXPECT_EQ(lastOutcome(after).status, TurnStatus(TurnStatusSucceeded{})) << lastOutcome(after).summary.raw();
    EXPECT_EQ(after.sessionRef, before.sessionRef);
    EXPECT_EQ(after.workspace, before.workspace);
    // Both turns asked the same way and got the same counts back: each costs
    // what it used, not the session's total.
    const TurnOutcome& one = lastOutcome(before);
    const TurnOutcome& two = lastOutcome(after);
    EXPECT_EQ(two.usage, one.usage);
    ASSERT_GT(one.reportedCostUSD.value_or(0), 0);
    EXPECT_NEAR(two.reportedCostUSD.value_or(0), *one.reportedCostUSD, *one.reportedCostUSD / 100);
    return;
  }

  // Outside: this test again, in the namespace, on a session bus of its own.
  testing::ToolRun run = again({"/usr/bin/dbus-run-session", "--"});
  run.script = testing::fake::script({testing::fake::text("First answer."), testing::fake::text("Second answer.")});
  const auto result = sandbox_->run(run);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // The second turn went on in the first one's conversation.
  const auto asked = result.modelRequests();
  ASSERT_EQ(asked.size(), 2u) << result.out;
  const std::string conversation = asked[1]["body"]["messages"].dump();
  EXPECT_NE(conversation.find("Say hello"), std::string::npos);
  EXPECT_NE(conversation.find("First answer."), std::string::npos);
}

}  // namespace
}  // namespace kelvo
