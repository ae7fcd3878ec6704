// An opencode user with one provider's API key saved in the app asks from the
// ask panel: nothing runs unpicked, so Tab picks the panel's first offer, and
// then continues the agent from the inbox. Every offer must be a model that
// key pays for, or the turn fails at its first request. And a user with both
// keys who removes the one an agent ran on: the agent must not go on with
// another provider's model on the other key unasked. The built kelvod, the
// real opencode (its built-in OpenAI and Anthropic providers pointed at the
// fake), a Secret Service of the test's own and the fake model API share one
// loopback-only namespace; each test runs its daemon half in there.
#include <gtest/gtest.h>

#include "KelvoCore/model_catalog.h"
#include "KelvoDaemon/tests/realtool/keyed_daemon.h"
#include "KelvoDaemon/tests/realtool/two_halves.h"
#include "testing/real_tool.h"

namespace kelvo {
namespace {

using testing::lastOutcome;

constexpr const char* kRootVariable = "KELVO_OPENCODE_KEYS_ROOT";
constexpr const char* kRemovedRootVariable = "KELVO_OPENCODE_REMOVED_KEY_ROOT";

// Outside: opencode installed for the daemon, this test again inside, the
// fake answering two turns and opencode's title calls.
class OpencodeDaemonTest : public testing::TwoHalvesTest {
 protected:
  explicit OpencodeDaemonTest(const char* rootVariable) : TwoHalvesTest(rootVariable, testing::ClaudeAs::absent) {}

  // The two turns' model requests, title calls left out.
  std::vector<nlohmann::json> twoTurnsInside() {
    sandbox_->installOpencodeForDaemon();
    testing::ToolRun run = again({"/usr/bin/dbus-run-session", "--"});
    run.script = testing::fake::withSide(
        testing::fake::script({testing::fake::text("First answer."), testing::fake::text("Second answer.")}),
        "title generator", testing::fake::text("Fake title"));
    const auto result = sandbox_->run(run);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    std::vector<nlohmann::json> turns;
    for (const auto& r : result.modelRequests())
      if (r["body"].dump().find("title generator") == std::string::npos) turns.push_back(r);
    EXPECT_EQ(turns.size(), 2u) << result.out;
    return turns;
  }
};

struct Key {
  Provider provider;
  const char* key;
  const char* path;  // where opencode sends that provider's requests
};

void PrintTo(const Key& k, std::ostream* os) { *os << json::rawName(k.provider); }

class OpencodeKeysTest : public OpencodeDaemonTest, public ::testing::WithParamInterface<Key> {
 protected:
  OpencodeKeysTest() : OpencodeDaemonTest(kRootVariable) {}
};

TEST_P(OpencodeKeysTest, TheFirstOfferAndItsContinuationRunOnTheSavedKey) {
  const Key& key = GetParam();
  if (const auto root = inside()) {
    testing::KeyedDaemon run(*root);
    ASSERT_NO_FATAL_FAILURE(run.start(key.provider, key.key));

    Ask first;
    first.text = "Say hello";
    first.workspace = run.project().string();
    const RoutePlan shown = run.preview(first);
    const auto* none = std::get_if<RouteUnavailable>(&shown);
    ASSERT_TRUE(none && none->perToken && !none->perToken->empty()) << json::encode(shown) << run.daemonLog();
    for (const Candidate& c : *none->perToken) {
      EXPECT_EQ(c.harness, Harness::opencode);
      EXPECT_EQ(c.billing, Billing(BillingAPIKey{key.provider})) << c.description();
      ASSERT_NE(c.spec(), nullptr);
      EXPECT_EQ(c.spec()->provider, key.provider) << c.description();
    }

    first.pinned = none->perToken->front();
    RouteDecision routed;
    const Agent before = run.askAndFinish(first, routed);
    ASSERT_FALSE(before.turns.empty()) << run.daemonLog();
    EXPECT_EQ(lastOutcome(before).status, TurnStatus(TurnStatusSucceeded{})) << lastOutcome(before).summary.raw();
    EXPECT_EQ(lastOutcome(before).summary.raw(), "First answer.");

    // R in the inbox: the follow-up names the agent and picks nothing.
    Ask next;
    next.text = "Say it again";
    next.target = before.id;
    const Agent after = run.askAndFinish(next, routed);
    EXPECT_EQ(routed.continuation, Continuation(ContinuationResume{before.id}));
    EXPECT_EQ(routed.candidate.billing, Billing(BillingAPIKey{key.provider}));
    ASSERT_EQ(after.turns.size(), 2u) << run.daemonLog();
    EXPECT_EQ(lastOutcome(after).status, TurnStatus(TurnStatusSucceeded{})) << lastOutcome(after).summary.raw();
    EXPECT_EQ(after.sessionRef, before.sessionRef);
    return;
  }

  // Both turns went to the provider of the key, with the key.
  for (const auto& r : twoTurnsInside()) {
    EXPECT_EQ(r["path"].get<std::string>().substr(0, std::string(key.path).size()), key.path) << r.dump();
    const std::string auth = r["headers"].value("x-api-key", r["headers"].value("authorization", ""));
    EXPECT_NE(auth.find(key.key), std::string::npos) << r["headers"].dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, OpencodeKeysTest,
                         ::testing::Values(Key{Provider::openai, "sk-fake-openai-key", "/v1/responses"},
                                           Key{Provider::anthropic, "sk-ant-fake-key", "/v1/messages"}),
                         [](const auto& info) { return std::string(json::rawName(info.param.provider)); });

constexpr const char* kRemoved =
    "The OpenAI API key that paid for this agent was removed: save it again in Settings, Privacy, or pick another "
    "model.";

class OpencodeRemovedKeyTest : public OpencodeDaemonTest {
 protected:
  OpencodeRemovedKeyTest() : OpencodeDaemonTest(kRemovedRootVariable) {}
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

  // Two turns: the first on the OpenAI key, the picked one on the Anthropic key.
  std::vector<std::string> paths;
  for (const auto& r : twoTurnsInside()) {
    const std::string path = r["path"].get<std::string>();
    paths.push_back(path.substr(0, path.find('?')));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/responses", "/v1/messages"}));
}

}  // namespace
}  // namespace kelvo
