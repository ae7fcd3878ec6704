// An opencode user with both an OpenAI and an Anthropic key saved runs a GPT
// agent on the OpenAI key, then removes that key. The agent must not go on
// under a Claude model on the Anthropic key unasked: its follow-up is refused
// with a sentence naming the removed key and what to do, the panel offers the
// models the remaining key pays for, and the agent goes on only once the
// user picks one. The built kelvod, the real opencode (its built-in OpenAI
// and Anthropic providers pointed at the fake), a Secret Service of the
// test's own and the fake model API share one loopback-only namespace; the
// test runs its daemon half in there.
#include <gtest/gtest.h>

#include "KelvoDaemon/tests/realtool/keyed_daemon.h"
#include "KelvoDaemon/tests/realtool/two_halves.h"
#include "testing/real_tool.h"

namespace kelvo {
namespace {

using testing::lastOutcome;

constexpr const char* kRootVariable = "KELVO_OPENCODE_REMOVED_KEY_ROOT";
constexpr const char* kRemoved =
    "The OpenAI API key that paid for this agent was removed: save it again in Settings, Privacy, or pick another "
    "model.";

class OpencodeRemovedKeyTest : public testing::TwoHalvesTest {
 protected:
  OpencodeRemovedKeyTest() : TwoHalvesTest(kRootVariable, testing::ClaudeAs::absent) {}
};

TEST_F(OpencodeRemovedKeyTest, AFollowUpOfAnAgentWhoseKeyWasRemovedWaitsForThePickOfAnother) {
  if (const auto root = inside()) {
    testing::KeyedDaemon run(*root);
    ASSERT_NO_FATAL_FAILURE(run.start(Provider::openai, "sk-fake-openai-key"));
    Request saveAnthropic = RequestSetAPIKey{Provider::anthropic, "sk-ant-fake-key"};
    ASSERT_TRUE(std::holds_alternative<ReplyOk>(run.request(saveAnthropic)));

    // The first task on a GPT model, paid by the OpenAI key.
    Ask first;
    first.text = "Say hello";
    first.workspace = run.project().string();
    const RoutePlan shown = run.preview(first);
    const auto* offer = std::get_if<RouteUnavailable>(&shown);
    ASSERT_TRUE(offer && offer->perToken) << json::encode(shown);
    for (const Candidate& c : *offer->perToken)
      if (c.billing == Billing(BillingAPIKey{Provider::openai}) && !first.pinned) first.pinned = c;
    ASSERT_TRUE(first.pinned) << json::encode(shown);
    RouteDecision routed;
    const Agent before = run.askAndFinish(first, routed);
    ASSERT_FALSE(before.turns.empty()) << run.daemonLog();
    ASSERT_EQ(lastOutcome(before).status, TurnStatus(TurnStatusSucceeded{})) << lastOutcome(before).summary.raw();

    Request removeOpenAI = RequestSetAPIKey{Provider::openai, std::nullopt};
    ASSERT_TRUE(std::holds_alternative<ReplyOk>(run.request(removeOpenAI)));

    // R in the inbox: the follow-up names the agent and picks nothing.
    Ask next;
    next.text = "Say it again";
    next.target = before.id;
    const RoutePlan refused = run.preview(next);
    const auto* why = std::get_if<RouteUnavailable>(&refused);
    ASSERT_NE(why, nullptr) << json::encode(refused);
    EXPECT_EQ(why->reason, kRemoved);
    ASSERT_TRUE(why->perToken && !why->perToken->empty());
    for (const Candidate& c : *why->perToken)
      EXPECT_EQ(c.billing, Billing(BillingAPIKey{Provider::anthropic})) << c.description();
    for (const std::optional<Candidate>& pinned : {std::optional<Candidate>(), first.pinned}) {
      next.pinned = pinned;
      Request send = RequestAsk{next};
      EXPECT_EQ(run.request(send), Reply(ReplyError{kRemoved}));
    }
    const Agent unchanged = run.snapshot().agents.at(before.id);
    EXPECT_EQ(unchanged.candidate, before.candidate);
    EXPECT_EQ(unchanged.turns.size(), 1u);

    // The user's pick of a model the remaining key pays for goes on in the session.
    next.pinned = why->perToken->front();
    const Agent after = run.askAndFinish(next, routed);
    ASSERT_EQ(after.turns.size(), 2u) << run.daemonLog();
    EXPECT_EQ(routed.candidate.billing, Billing(BillingAPIKey{Provider::anthropic}));
    EXPECT_EQ(lastOutcome(after).status, TurnStatus(TurnStatusSucceeded{})) << lastOutcome(after).summary.raw();
    return;
  }

  sandbox_->installOpencodeForDaemon();
  testing::ToolRun run = again({"/usr/bin/dbus-run-session", "--"});
  run.script = testing::fake::withSide(
      testing::fake::script({testing::fake::text("First answer."), testing::fake::text("Second answer.")}),
      "title generator", testing::fake::text("Fake title"));
  const auto result = sandbox_->run(run);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // Two turns: the first on the OpenAI key, the picked one on the Anthropic key.
  std::vector<std::string> paths;
  for (const auto& r : result.modelRequests())
    if (r["body"].dump().find("title generator") == std::string::npos) {
      const std::string path = r["path"].get<std::string>();
      paths.push_back(path.substr(0, path.find('?')));
    }
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/responses", "/v1/messages"})) << result.out;
}

}  // namespace
}  // namespace kelvo
