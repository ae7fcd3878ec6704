/*
 * Hands requests to a fleet in the same process and checks the replies together with the journal
 * events they cause. Each test calls open() first, as the fixture builds no fleet before that,
 * then goes through handle() or drives a fleet coroutine itself. The fleet's state.seq serves as
 * the event counter: a request that journals nothing leaves it where it was. The subscription
 * tests add a real connection, whose two ends share the test's one io_context, so the test itself
 * drives both sides.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "KelvoCore/line_transport.h"
#include "agents/plain_text_parser.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "testing/records.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using async::awaitable;

class Dispatch : public testing::FleetFixture {
 protected:
  // Drives the io_context until the coroutine ends, so a test gets the reply as a plain value. The
  // subscribe test passes a context that carries the accepted end of a connection; the default one
  // carries none.
  Reply handle(const Request& request, const RequestContext& context = {}) {
    return async::runUntilDone(ctx_, [&] { return fleet_->handle(request, context); });
  }

  // With `unread` set, one whole turn is journalled too, its three events sharing one turn ID.
  // Without it the agent has no turn at all, so there is no result to be unread.
  AgentID addAgent(bool unread) {
    const AgentID id(makeUUIDv4());
    fleet_->emit(EventAgentCreated{Agent(id, "task", testing::sonnet(), "/w", OriginKelvo{}, fleet_->now())});
    if (unread) {
      const TurnID turn(makeUUIDv4());
      fleet_->emit(EventTurnRouted{id, turn, "task", testing::sampleDecision()});
      fleet_->emit(EventTurnStarted{id, turn});
      fleet_->emit(EventTurnEnded{id, turn, testing::sampleOutcome()});
    }
    return id;
  }

  // A finished process stands in for a live one: only its pid is read.
  std::shared_ptr<RunningTurn> process() {
    LaunchSpec spec{"/bin/true", {}, {}, "/", std::nullopt, {}};
    return TurnRunner::start(ctx_.get_executor(), spec, std::make_unique<PlainTextParser>(ModelID("m")));
  }
};

TEST_F(Dispatch, HelloGivesThisProcessWhoeverAsks) {
  open();
  // The second caller sends another name and version and must still get an equal reply, so the
  // identity is not an echo of the request.
  const Reply first = handle(RequestHello{"app", "1.2.1"});
  EXPECT_EQ(handle(RequestHello{"bridge", "0.0.1"}), first);
  const auto& identity = std::get<ReplyHello>(first)._0;
  EXPECT_EQ(identity.version, "1.2.1");
  EXPECT_EQ(identity.pid, ::getpid());
  // /proc/self/exe is a symlink. canonical() resolves it to the real path of the binary, the form
  // the reply has to hold.
  EXPECT_EQ(fs::path(identity.executable), fs::canonical("/proc/self/exe"));
}

TEST_F(Dispatch, SeenJournalsOnlyAnUnreadAgent) {
  open();
  const AgentID unread = addAgent(true), read = addAgent(false);
  ASSERT_TRUE(fleet_->state.agents.at(unread).unread);
  struct Case {
    const char* what;
    AgentID agent;
    int64_t newEvents;
  };
  // The order matters: the first case clears the unread mark, so the second, for the same agent,
  // finds nothing left to journal.
  const Case cases[] = {
      {"unread", unread, 1},
      {"seen just now", unread, 0},
      {"never had a result", read, 0},
      {"unknown", AgentID("nobody"), 0},
  };
  for (const auto& c : cases) {
    // The difference in seq is the number of events journalled: 1 for the first case, 0 for the
    // others. An unknown agent gets the same ReplyOk.
    const int64_t before = fleet_->state.seq;
    EXPECT_EQ(handle(RequestSeen{c.agent}), Reply(ReplyOk{})) << c.what;
    EXPECT_EQ(fleet_->state.seq - before, c.newEvents) << c.what;
  }
  EXPECT_FALSE(fleet_->state.agents.at(unread).unread);
}

TEST_F(Dispatch, CompileRulesPreviewsWithoutChangingSettings) {
  open();
  const std::string nonsense = "be nice\npurple elephants";
  EXPECT_EQ(handle(RequestCompileRules{nonsense}),
            Reply(ReplyRules{{}, {"be nice", "purple elephants"}}));
  // One line compiles and one does not: 1 rule and 1 leftover, so a line that cannot be read does
  // not spoil its neighbour.
  const Reply some = handle(RequestCompileRules{"Use Codex for tests\npurple elephants"});
  const auto& rules = std::get<ReplyRules>(some);
  EXPECT_EQ(rules.compiled.size(), 1u);
  EXPECT_EQ(rules.unparsed, std::vector<std::string>{"purple elephants"});
  // A fresh fleet starts at 0, so neither preview journalled an event.
  EXPECT_EQ(fleet_->state.seq, 0);
  EXPECT_EQ(fleet_->state.settings, Settings{});
}

TEST_F(Dispatch, SubscribeRegistersTheAskersConnection) {
  open();
  addAgent(false);
  LineServer server(ctx_.get_executor(), (dir_ / "s.sock").string());
  auto client = LineClient::connect(ctx_.get_executor(), server.path());
  auto daemonEnd = async::runUntilDone(ctx_, [&] { return server.accept(); });

  EXPECT_EQ(handle(RequestSubscribe{}, RequestContext{daemonEnd, {}}), Reply(ReplySnapshot{fleet_->state}));
  // No agent "x" exists, but the event is pushed all the same. The envelope emit() returns is the
  // one the client must read.
  const auto sent = fleet_->emit(EventAgentSeen{AgentID("x")});
  auto line = async::runUntilDone(ctx_, [&] { return client->readLine(); });
  ASSERT_TRUE(line);
  EXPECT_EQ(decodeServerFrame(*line), ServerFrame(FrameEvent{*sent}));
  client->close();
  daemonEnd->close();
}

// Both whole-state replies are encoded from the fleet's own state; only
// `subscribe` registers the asker.
TEST_F(Dispatch, WholeStateRepliesAreTheSnapshotFrameAndOnlySubscribeRegisters) {
  open();
  addAgent(true);
  LineServer server(ctx_.get_executor(), (dir_ / "s.sock").string());
  auto client = LineClient::connect(ctx_.get_executor(), server.path());
  auto daemonEnd = async::runUntilDone(ctx_, [&] { return server.accept(); });
  struct Case {
    const char* what;
    Request request;
    int64_t id;
    bool registers;
  };
  // The snapshot case must come first. If it registered the connection, its event "x-snapshot"
  // would be the first line waiting for the client, and the subscribe case, which expects
  // "x-subscribe", would fail.
  const Case cases[] = {
      {"snapshot", RequestSnapshot{}, 7, false},
      {"subscribe", RequestSubscribe{}, 8, true},
  };
  for (const auto& c : cases) {
    const std::string line = async::runUntilDone(
        ctx_, [&] { return fleet_->handleWholeState(c.id, c.request, RequestContext{daemonEnd, {}}); });
    EXPECT_EQ(line, encodeFrame(ServerFrame(FrameReply{c.id, ReplySnapshot{fleet_->state}}))) << c.what;
    const auto sent = fleet_->emit(EventAgentSeen{AgentID(std::string("x-") + c.what)});
    // Nothing was pushed after a plain snapshot, so there is no line to read here.
    if (!c.registers) continue;
    auto pushed = async::runUntilDone(ctx_, [&] { return client->readLine(); });
    ASSERT_TRUE(pushed) << c.what;
    EXPECT_EQ(decodeServerFrame(*pushed), ServerFrame(FrameEvent{*sent})) << c.what << ": the first frame pushed";
  }
  client->close();
  daemonEnd->close();
}

// The owner of each running turn: through the agent's running field, its
// newest turn when turnStarted was lost, or an older turn of its history.
TEST_F(Dispatch, RunningTurnsNameTheAgentOfEachProcess) {
  open();
  const AgentID started = addAgent(false), unjournalled = addAgent(false), older = addAgent(true);
  const TurnID t1("t1"), t2("t2"), t3("t3");
  fleet_->emit(EventTurnRouted{started, t1, "task", testing::sampleDecision()});
  fleet_->emit(EventTurnStarted{started, t1});
  // This turn is routed but not started, so the agent's running field does not lead to it; being
  // the newest turn does.
  fleet_->emit(EventTurnRouted{unjournalled, t2, "task", testing::sampleDecision()});
  fleet_->emit(EventTurnRouted{older, t3, "task", testing::sampleDecision()});
  // This later turn means t3 is no longer the newest, so t3 can be found in the agent's history
  // alone.
  fleet_->emit(EventTurnRouted{older, TurnID("t3-next"), "task", testing::sampleDecision()});
  for (const TurnID& t : {t1, t2, t3}) fleet_->running[t] = process();
  // No agent has this turn, so its process is left out: four processes are registered and three
  // are named.
  fleet_->running[TurnID("orphan")] = process();

  const auto processes = async::runUntilDone(ctx_, [&] { return fleet_->runningTurns(); });
  const std::vector<TurnProcess> expected = {{started, t1, fleet_->running.at(t1)->pid()},
                                             {unjournalled, t2, fleet_->running.at(t2)->pid()},
                                             {older, t3, fleet_->running.at(t3)->pid()}};
  EXPECT_EQ(processes, expected);
}

}  // namespace
}  // namespace kelvo
