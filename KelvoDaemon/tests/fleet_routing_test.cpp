/*
 * Checks how the fleet picks a server, tools and a past agent for an ask. Each test opens a fleet
 * through the fixture, gives it settings, tool lists and agents, then calls it by way of small
 * helpers that run on the fleet. Server resolution comes first and may rewrite the ask; a preview
 * then yields the whole plan, either a run or a reason it is unavailable. The fleet's state is
 * shared by the steps within a test, so setup events come before any count or index that is
 * compared later.
 */
#include <gtest/gtest.h>

#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "testing/routing.h"

namespace kelvo {
namespace {

class Routing : public testing::FleetFixture {
 protected:
  // Both servers get Claude Code only, while this computer gets Claude Code and Codex, so a test
  // can tell whose tool list was used. The order of the servers matters: the context test takes
  // index 1 as "test".
  Fleet& ready(bool privacy = false) {
    Fleet& fleet = open();
    Settings s = fleet.state.settings;
    s.servers = {Server{"build", "me@build.example.org", "/srv/build"}, Server{"test", "test.example.org", "/srv/test"}};
    s.privacyMode = privacy;
    fleet.emit(EventSettingsChanged{s});
    // Checked before, so no check runs here.
    for (const auto& server : s.servers) fleet.remote[server.host] = {claude()};
    fleet.harnesses = {claude(), testing::signedInTool(Harness::codex, BillingPlan{PlanID::chatgpt()})};
    return fleet;
  }

  static HarnessStatus claude() { return testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()}); }

  // Keeps the ask as it stands after resolution next to the result, because resolving strips a
  // leading server name from the text and fills in the workspace.
  struct Resolved {
    std::optional<Server> server;
    std::optional<std::string> error;
    Ask ask;
  };
  Resolved resolve(Ask ask) {
    auto [server, error] = onFleet([&]() { return fleet_->server(ask); });
    return {server, error, ask};
  }
  RoutePlan preview(Ask ask) {
    // The coroutine holds the ask by reference. That works because onFleet hands back the finished
    // plan before this function returns, so the parameter outlives the coroutine.
    return onFleet([&]() -> async::awaitable<RoutePlan> {
      auto awaited = co_await fleet_->preview(ask);
      co_return awaited;
    });
  }
};

// Leaves the workspace unset, so one found on a resolved ask was put there by the resolution.
Ask askOf(std::string text, std::optional<AgentID> target = std::nullopt) {
  Ask a;
  a.text = std::move(text);
  a.target = std::move(target);
  return a;
}

TEST_F(Routing, AServerComesFromTheContinuedAgentOrALeadingName) {
  Fleet& fleet = ready();
  // This agent's host is in no settings entry, so its server has to be rebuilt from the agent
  // itself: the name "retired-box" is the host without its user and domain, in lower case, and the
  // folder is the agent's own.
  const AgentID gone = testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode),
                                         OriginRemote{"old@Retired-Box.example.org"}, "/home/old/app");
  fleet.remote["old@Retired-Box.example.org"] = {};
  const AgentID local = testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode));
  // The last three columns are the expected results. An unknown name or a leading space leaves the
  // text whole and picks no server, and a named server wins over a local target.
  const struct {
    const char* what;
    Ask ask;
    std::optional<std::string> server;
    std::string text;
    std::optional<std::string> workspace;
  } cases[] = {
      {"named, any case", askOf("@TEST run the suite"), "test", "run the suite", "/srv/test"},
      {"unknown name", askOf("@nosuch fix it"), std::nullopt, "@nosuch fix it", std::nullopt},
      {"not at the start", askOf(" @build x"), std::nullopt, " @build x", std::nullopt},
      {"host left the settings", askOf("go on", gone), "retired-box", "go on", "/home/old/app"},
      {"local target, named server", askOf("@build fix", local), "build", "fix", "/srv/build"},
  };
  for (const auto& c : cases) {
    const Resolved r = resolve(c.ask);
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.server ? std::optional(r.server->name) : std::nullopt, c.server);
    EXPECT_EQ(r.ask.text, c.text);
    EXPECT_EQ(r.ask.workspace, c.workspace);
  }
  // The table compares only the name, so the host is checked here: it keeps its user and capitals,
  // although the name was lowered.
  const Resolved kept = resolve(askOf("go on", gone));
  ASSERT_TRUE(kept.server);
  EXPECT_EQ(kept.server->host, "old@Retired-Box.example.org");
  EXPECT_EQ(kept.server->folder, "/home/old/app");
}

TEST_F(Routing, PrivacyModeRefusesEveryResolvedServer) {
  Fleet& fleet = ready(true);
  const AgentID remote =
      testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode), OriginRemote{"test.example.org"}, "/srv/test");
  const std::string refusal = "Privacy mode keeps agents on this computer. Turn it off to use ";
  // A server can be reached by its name or through the agent being continued, and both must be
  // refused. An ask that resolves to no server still passes.
  EXPECT_EQ(resolve(askOf("@build fix")).error, refusal + "build.");
  EXPECT_EQ(resolve(askOf("more", remote)).error, refusal + "test.");
  EXPECT_FALSE(resolve(askOf("fix it")).error);
  // A preview reports the same refusal as a plan, not as a separate error.
  const RoutePlan plan = preview(askOf("@build fix"));
  ASSERT_TRUE(std::holds_alternative<RouteUnavailable>(plan));
  EXPECT_EQ(std::get<RouteUnavailable>(plan).reason, refusal + "build.");
}

TEST_F(Routing, AServersContextHoldsOnlyThatServersToolsAndAgents) {
  Fleet& fleet = ready();
  const AgentID here = testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode));
  const AgentID there =
      testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode), OriginRemote{"test.example.org"}, "/srv/test");
  // An agent on a third host makes the counts telling: the local context holds all three agents,
  // the one for "test" just its own.
  testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode), OriginRemote{"other.example.org"}, "/srv/x");

  const RouterContext local = fleet.context(std::nullopt);
  EXPECT_EQ(*local.harnesses, fleet.harnesses);
  EXPECT_EQ(local.agents->size(), 3u);
  EXPECT_TRUE(local.agents->contains(here));
  EXPECT_EQ(local.now, fleet.now());

  const RouterContext server = fleet.context(fleet.state.settings.servers[1]);
  EXPECT_EQ(*server.harnesses, fleet.remote.at("test.example.org"));
  EXPECT_EQ(server.agents->size(), 1u);
  EXPECT_TRUE(server.agents->contains(there));
  // A host with no entry in the remote tool lists yields an empty list, not a null pointer.
  EXPECT_TRUE(fleet.context(Server{"new", "new.example.org", "/x"}).harnesses->empty());
}

TEST_F(Routing, LearnedRoutingOffGivesAnEmptyLearnedModel) {
  Fleet& fleet = ready();
  // Without a recorded outcome the learned model would equal a blank one, and the comparisons
  // below would pass with the setting on or off.
  fleet.learned.recordOutcome(TaskKind::debug, "/w", Tier::standard, false);
  ASSERT_FALSE(fleet.learned == LearnedModel());
  EXPECT_EQ(*fleet.context(std::nullopt).learned, fleet.learned);
  Settings s = fleet.state.settings;
  s.learnedRouting = false;
  fleet.emit(EventSettingsChanged{s});
  EXPECT_EQ(*fleet.context(std::nullopt).learned, LearnedModel());
  EXPECT_EQ(*fleet.context(s.servers[0]).learned, LearnedModel());
}

TEST_F(Routing, APreviewRoutesLikeAnAskButJournalsNothing) {
  Fleet& fleet = ready();
  // Taken after the setup, so that its settings event is not counted against the previews.
  const int64_t before = fleet.state.seq;
  const RoutePlan plan = preview(askOf("fix the login crash"));
  ASSERT_TRUE(std::holds_alternative<RouteRun>(plan));
  EXPECT_EQ(std::get<RouteRun>(plan)._0.candidate.harness, Harness::claudeCode);
  // The server's own tools decide: it has Codex only.
  fleet.remote["test.example.org"] = {testing::signedInTool(Harness::codex, BillingPlan{PlanID::chatgpt()})};
  // The same task went to Claude Code locally, so the change to Codex comes from the server's tool
  // list.
  const RoutePlan remote = preview(askOf("@test fix the login crash"));
  ASSERT_TRUE(std::holds_alternative<RouteRun>(remote));
  EXPECT_EQ(std::get<RouteRun>(remote)._0.candidate.harness, Harness::codex);
  EXPECT_EQ(fleet.state.seq, before);
  EXPECT_TRUE(fleet.state.agents.empty());
}

// The index routing reads is made once and then follows every event: after
// each it is the index made afresh from the state, and a file an agent
// edited sends the next task that names it back to that agent.
TEST_F(Routing, TheAgentIndexFollowsEveryEvent) {
  Fleet& fleet = ready();
  // Compares the index kept up to date with one built from scratch, so an event that fails to
  // update it shows up at the step that caused it.
  const auto inStep = [&] { return fleet.agentIndex() == AgentIndex(fleet.state.agents); };
  ASSERT_TRUE(inStep());
  const AgentID agent = testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode), OriginKelvo{}, "/w/app");
  EXPECT_TRUE(inStep()) << "created";
  fleet.emit(EventSessionBound{agent, "session-1"});
  const TurnID turn = testing::queueTurn(fleet, agent);
  EXPECT_TRUE(inStep()) << "routed";
  TurnOutcome outcome = testing::sampleOutcome();
  outcome.filesChanged = {"src/Login.swift"};
  fleet.emit(EventTurnEnded{agent, turn, outcome});
  EXPECT_TRUE(inStep()) << "ended";
  // Two empty indexes would also be equal, so the size shows that the agent really is in there.
  EXPECT_EQ(fleet.agentIndex().size(), 1u);

  // The ask names no target, so only the file can lead back to the agent. It was recorded as
  // "src/Login.swift" and is asked for as "src/login.swift": the match ignores case.
  Ask ask = askOf("tidy up src/login.swift");
  ask.workspace = "/w/app";
  const RoutePlan plan = preview(ask);
  ASSERT_TRUE(std::holds_alternative<RouteRun>(plan));
  EXPECT_EQ(std::get<RouteRun>(plan)._0.continuation, Continuation(ContinuationResume{agent}));

  fleet.emit(EventAgentRemoved{agent});
  EXPECT_TRUE(inStep()) << "removed";
  EXPECT_EQ(fleet.agentIndex().size(), 0u);
}

}  // namespace
}  // namespace kelvo
