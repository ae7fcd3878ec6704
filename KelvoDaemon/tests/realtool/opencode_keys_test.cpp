// An opencode user with one provider's API key saved in the app asks from the
// ask panel: nothing runs unpicked, so Tab picks the panel's first offer, and
// then continues the agent from the inbox. Every offer must be a model that
// key pays for, or the turn fails at its first request. The built kelvod, the
// real opencode (its built-in OpenAI and Anthropic providers pointed at the
// fake), a Secret Service of the test's own and the fake model API share one
// loopback-only namespace; the test runs its daemon half in there.
#include <gtest/gtest.h>

#include "KelvoCore/model_catalog.h"
#include "KelvoDaemon/tests/realtool/keyed_daemon.h"
#include "KelvoDaemon/tests/realtool/two_halves.h"
#include "testing/real_tool.h"

namespace kelvo {
namespace {

using testing::lastOutcome;

constexpr const char* kRootVariable = "KELVO_OPENCODE_KEYS_ROOT";

struct Key {
  Provider provider;
  const char* key;
  const char* path;  // where opencode sends that provider's requests
};

void PrintTo(const Key& k, std::ostream* os) { *os << json::rawName(k.provider); }

class OpencodeKeysTest : public testing::TwoHalvesTest, public ::testing::WithParamInterface<Key> {
 protected:
  OpencodeKeysTest() : TwoHalvesTest(kRootVariable, testing::ClaudeAs::absent) {}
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

  sandbox_->installOpencodeForDaemon();
  testing::ToolRun run = again({"/usr/bin/dbus-run-session", "--"});
  run.script = testing::fake::withSide(
      testing::fake::script({testing::fake::text("First answer."), testing::fake::text("Second answer.")}),
      "title generator", testing::fake::text("Fake title"));
  const auto result = sandbox_->run(run);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // Both turns went to the provider of the key, with the key.
  int turns = 0;
  for (const auto& r : result.modelRequests()) {
    if (r["body"].dump().find("title generator") != std::string::npos) continue;
    ++turns;
    EXPECT_EQ(r["path"].get<std::string>().substr(0, std::string(key.path).size()), key.path) << r.dump();
    const std::string auth = r["headers"].value("x-api-key", r["headers"].value("authorization", ""));
    EXPECT_NE(auth.find(key.key), std::string::npos) << r["headers"].dump();
  }
  EXPECT_EQ(turns, 2) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Keys, OpencodeKeysTest,
                         ::testing::Values(Key{Provider::openai, "sk-fake-openai-key", "/v1/responses"},
                                           Key{Provider::anthropic, "sk-ant-fake-key", "/v1/messages"}),
                         [](const auto& info) { return std::string(json::rawName(info.param.provider)); });

}  // namespace
}  // namespace kelvo
