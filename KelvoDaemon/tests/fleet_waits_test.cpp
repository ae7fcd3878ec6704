/*
 * Checks how the fleet holds a turn back and what it does when a plan runs out. Failure reasons
 * are sorted into network trouble or not, and unbroken runs of network failures are counted per
 * agent. A scheduled wait sits in the waits map under its turn until its time plus slack has
 * passed, and a new schedule replaces the old one. When a turn is capped, a continuation is routed
 * and a question opened on it, with choices that depend on the reset time and on the other tools
 * signed in.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "KelvoDaemon/tests/turn_end_support.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "testing/boot_timers.h"
#include "testing/routing.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

TEST(NetworkFailure, IsRecognisedByItsMarkersInAnyCase) {
  struct Case {
    const char* reason;
    bool network;
  };
  // The reasons marked false include ssh errors where the server was reached but refused the login
  // or failed the host key check. Matching on ssh's name or on the word connection alone would be
  // too broad or miss some of the others.
  const Case cases[] = {
      {"Error: ECONNRESET", true},
      {"getaddrinfo ENOTFOUND api", true},
      {"Connection Refused by peer", true},
      {"stream disconnected before completion", true},
      {"You appear to be OFFLINE", true},
      {"error sending request for url", true},
      // ssh's words, and the daemon's own, for a link to a server lost.
      {"client_loop: send disconnect: Broken pipe", true},
      {"packet_write_wait: Connection to 10.0.0.2 port 22: Broken pipe", true},
      {"Timeout, server box not responding.", true},
      {"Connection to box closed by remote host.", true},
      {"Connection closed by 10.0.0.2 port 22", true},
      {"ssh: connect to host box port 22: Connection timed out", true},
      {"The server box stopped answering, so the connection to it was closed.", true},
      {"The connection to the server box was lost.", true},
      {"me@box: Permission denied (publickey).", false},
      {"Host key verification failed.", false},
      {"rate limit exceeded", false},
      {"The agent quit with code 1 and gave no reason.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Fleet::isNetworkFailure(c.reason), c.network) << c.reason;
}

// The daemon's real clock: a delayed start sleeps on the boot clock, so a
// plan reset that passes while the machine is suspended starts the turn as
// soon as it wakes, not hours later.
TEST(DelayedStart, SleepsOnTheBootClock) {
  testing::TempDir dir;
  asio::io_context ctx;
  Fleet fleet(ctx.get_executor(), Fleet::Options{Paths{dir / "data", dir / "home"}, {}, nullptr, std::nullopt, {}});
  // Boot timers may exist already, so the test counts how many are added.
  const auto before = testing::bootTimerfds().size();
  async::runUntilDone(ctx, [&] {
    return fleet.serial().call([&]() -> async::awaitable<void> {
      fleet.scheduleWait(AgentID::make(), TurnID::make(), fleet.now() + 3600, 30);
      co_return;
    });
  });
  // Lets the scheduled wait run up to its sleep, since no timer is armed before that.
  testing::drain(ctx);
  const auto armed = testing::bootTimerfds();
  ASSERT_EQ(armed.size(), before + 1);
  EXPECT_TRUE(std::any_of(armed.begin(), armed.end(), [](const testing::BootTimerfd& t) {
    // The start is 3600 seconds ahead with 30 of slack, so up to 3630 remain. More than 3600 left
    // proves that the slack was added.
    return t.absolute && t.remaining > 3600 && t.remaining <= 3630;
  }));
  async::runUntilDone(ctx, [&] {
    return fleet.serial().call([&]() -> async::awaitable<void> {
      // The wait would otherwise last an hour. It is cancelled, and drained below, while the fleet
      // and its context still exist.
      for (auto& [turn, task] : fleet.waits) task.cancel();
      co_return;
    });
  });
  testing::drain(ctx);
}

class Waits : public testing::TurnEndFixture {};

// Counting goes back from the newest result: network error and socket hang up make 2, and the
// success before them ends the run, so the older ECONNRESET is left out. The queued turn neither
// counts nor breaks the run, while an ordinary failure resets it to 0.
TEST_F(Waits, CountsOnlyTheLatestUnbrokenRunOfNetworkFailures) {
  const AgentID agent = addAgent();
  ended(agent, TurnStatusFailed{"ECONNRESET"});
  ended(agent, TurnStatusSucceeded{});
  ended(agent, TurnStatusFailed{"socket hang up"});
  ended(agent, TurnStatusFailed{"network error"});
  route(agent);  // queued: no result yet
  EXPECT_EQ(fleet().networkFailuresInARow(agent), 2);
  ended(agent, TurnStatusFailed{"The tests failed."});
  EXPECT_EQ(fleet().networkFailuresInARow(agent), 0);
  EXPECT_EQ(fleet().networkFailuresInARow(AgentID::make()), 0);
}

TEST_F(Waits, ARescheduledTurnKeepsOnlyItsLatestWait) {
  const AgentID agent = addAgent();
  const TurnID turn = route(agent);
  fleet().scheduleWait(agent, turn, fleet().now() + 10, 0);
  fleet().scheduleWait(agent, turn, fleet().now() + 100, 0);
  // At 50 seconds the first wait, due at 10, would have fired and taken the entry with it. The
  // single sleeper shows that it was not merely ignored but is gone.
  advance(50);
  EXPECT_TRUE(fleet().waits.contains(turn)) << "the first wait was cancelled";
  EXPECT_EQ(clock_.sleepers(), 1u);
  advance(50);
  EXPECT_FALSE(fleet().waits.contains(turn));
}

// The first wait's time comes in the same instant as the new schedule: its
// sleep has already woken when it is cancelled, and it must still not act.
TEST_F(Waits, AWaitReplacedAsItWakesLeavesTheNewOneAlone) {
  const AgentID agent = addAgent();
  const TurnID turn = route(agent);
  fleet().scheduleWait(agent, turn, fleet().now() + 10, 0);
  settle();
  // The clock is moved without settling, so the first sleep is due but its wait has not yet
  // resumed when the next line replaces it. Settling in between would let it finish normally and
  // test nothing.
  clock_.advance(async::seconds(10));
  fleet().scheduleWait(agent, turn, fleet().now() + 100, 0);
  settle();
  // The entry is found by turn, so an old wait that still acted would remove the new one's.
  EXPECT_TRUE(fleet().waits.contains(turn));
  EXPECT_EQ(clock_.sleepers(), 1u);
}

TEST_F(Waits, AWaitForAPastTimeLastsOnlyItsSlack) {
  const AgentID agent = addAgent();
  const TurnID turn = route(agent);
  fleet().scheduleWait(agent, turn, fleet().now() - 600, 30);
  // The slack counts from now, not from the time that has passed: 600 seconds ago plus 30 would
  // already be over, yet the wait lasts the full 30.
  advance(29.5);
  EXPECT_TRUE(fleet().waits.contains(turn));
  advance(0.5);
  EXPECT_FALSE(fleet().waits.contains(turn));
}

TEST_F(Waits, AFarOffResetStillSchedules) {
  const AgentID agent = addAgent();
  const TurnID turn = route(agent);
  // So many seconds fit no 64-bit count of clock ticks. The wait must stay pending rather than
  // overflow into a time already past.
  fleet().scheduleWait(agent, turn, 1e300, 30);
  settle();
  EXPECT_TRUE(fleet().waits.contains(turn));
  EXPECT_EQ(clock_.sleepers(), 1u);
}

class Capped : public testing::TurnEndFixture {
 protected:
  // The Claude turn that hit its plan's limit, already ended.
  std::pair<AgentID, TurnRecord> cappedTurn() {
    const AgentID agent = addAgent();
    const TurnID turn = route(agent);
    // This copy is taken before the end is emitted, so the record handed to capped has no outcome
    // even though the state's turn does.
    const TurnRecord record = this->record(agent, turn);
    fleet().emit(EventTurnEnded{agent, turn, testing::sampleOutcome(TurnStatusCapped{PlanID::claude(), std::nullopt})});
    return {agent, record};
  }
  Question capQuestion(int64_t since) {
    // The parameter hides the fixture's method of the same name, hence this->. If no question was
    // opened, at throws instead of reading past the end.
    const auto opened = this->since<EventQuestionOpened>(since);
    EXPECT_EQ(opened.size(), 1u);
    return opened.at(0)._0;
  }
  static std::vector<Choice> choices(const Question& q) {
    std::vector<Choice> out;
    for (const auto& o : q.options) out.push_back(o.choice);
    return out;
  }
};

TEST_F(Capped, WithNothingElseToRunOnlyWaitingAndCancellingRemain) {
  struct Case {
    std::optional<double> resetsAt;
    std::vector<Choice> choices;
  };
  // Waiting is offered only when the reset time is known. Cancelling is offered in both cases.
  const Case cases[] = {
      {clock_.now() + 7200, {ChoiceWait{}, ChoiceCancel{}}},
      {std::nullopt, {ChoiceCancel{}}},
  };
  for (const auto& c : cases) {
    const auto [agent, record] = cappedTurn();
    const int64_t before = mark();
    fleet().capped(agent, record, PlanID::claude(), c.resetsAt);

    // The continuation comes first because the question is attached to its turn, not to the one
    // that was capped.
    EXPECT_EQ(kindsSince(before), (std::vector<std::string>{"turnRouted", "questionOpened"}));
    const auto routed = since<EventTurnRouted>(before).at(0);
    EXPECT_EQ(routed.ask, Fleet::continuePrompt);
    // The capped turn's decision is carried over, so the continuation is routed to the same
    // candidate until an answer changes it.
    EXPECT_EQ(routed.decision, record.decision);
    const Question q = capQuestion(before);
    EXPECT_EQ(q.turn, routed.turn);
    EXPECT_EQ(q.kind, QuestionKind(QuestionKindPlanCap{PlanID::claude(), c.resetsAt, Overage::unknown}));
    EXPECT_EQ(q.detail.raw(), "Claude plan reached its limit during this task. Nothing runs until you choose.");
    EXPECT_EQ(choices(q), c.choices);
  }
}

TEST_F(Capped, OffersAToolPaidByAnotherPlan) {
  // Codex is paid by another plan, so it can still run while Claude's is used up.
  fleet().harnesses = {testing::signedInTool(Harness::claudeCode, Billing{BillingPlan{PlanID::claude()}}),
                       testing::signedInTool(Harness::codex, Billing{BillingPlan{PlanID::chatgpt()}})};
  for (std::optional<double> resetsAt : {std::optional<double>(clock_.now() + 7200), std::optional<double>()}) {
    const auto [agent, record] = cappedTurn();
    const int64_t before = mark();
    fleet().capped(agent, record, PlanID::claude(), resetsAt);
    const auto offered = choices(capQuestion(before));
    ASSERT_FALSE(offered.empty());
    // A switch to Claude Code would run into the same limit, so each switch offered has to lead to
    // Codex.
    for (const Choice& choice : offered) {
      if (const auto* to = std::get_if<ChoiceSwitchTo>(&choice)) {
        EXPECT_EQ(to->_0.harness, Harness::codex);
      }
    }
    EXPECT_TRUE(std::holds_alternative<ChoiceSwitchTo>(offered.front()));
    EXPECT_EQ(std::count_if(offered.begin(), offered.end(), [](const Choice& c) { return std::holds_alternative<ChoiceWait>(c); }),
              resetsAt ? 1 : 0);
  }
}

TEST_F(Capped, KeepsTheOverageLastReportedForThePlan) {
  // Reported before the cap, this usage is the source of the rejected overage below. The earlier
  // test, with no report, gets unknown.
  fleet().emit(EventPlanUsage{testing::planUsage(PlanID::claude(), 1.0, std::nullopt, fleet().now())});
  const auto [agent, record] = cappedTurn();
  const int64_t before = mark();
  fleet().capped(agent, record, PlanID::claude(), std::nullopt);
  EXPECT_EQ(std::get<QuestionKindPlanCap>(capQuestion(before).kind).overage, Overage::rejected);
}

TEST_F(Capped, AGoneAgentGetsNoQuestion) {
  const auto [agent, record] = cappedTurn();
  fleet().emit(EventAgentRemoved{agent});
  // Marked after the removal, so an empty list means that capped routed no continuation either.
  const int64_t before = mark();
  fleet().capped(agent, record, PlanID::claude(), std::nullopt);
  EXPECT_TRUE(eventsSince(before).empty());
}

}  // namespace
}  // namespace kelvo
