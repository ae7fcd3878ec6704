/*
 * Checks the seven-day report that the fleet computes from its journal, and the request that
 * serves it. Tests emit events through the fleet while moving a clock they control, then call
 * week() with an end time of their choice, so one journal can be read through different windows.
 * The order of emits and clock advances decides which side of a window's start an event falls on.
 * The last test replaces the fleet's offload hook to hold the scan back while the strand answers
 * another request.
 */
#include <gtest/gtest.h>

#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/held_work.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "testing/records.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
// A duration for advancing the clock; kDaySeconds is the same day as a number, for arithmetic on
// the times the clock returns.
constexpr auto kDay = 24h;
constexpr double kDaySeconds = 86400;

class Week : public testing::FleetFixture {
 protected:
  // One turn routed now and ended now (or after `runFor`).
  void turn(const std::string& model, TurnStatus status, TokenUsage usage, int64_t durationMs,
            bool escalation = false, async::Duration runFor = {}) {
    // The fresh id pairs this turn's two events and keeps them apart from other turns.
    const TurnID id(makeUUIDv4());
    RouteDecision decision = testing::sampleDecision();
    // However many escalation notes a trace holds, the turn counts once.
    if (escalation) decision.trace = {{Layer::escalation, "retry"}, {Layer::triage, "x"}, {Layer::escalation, "up"}};
    fleet_->emit(EventTurnRouted{agent_, id, "task", decision});
    clock_.advance(runFor);
    TurnOutcome outcome = testing::sampleOutcome(std::move(status));
    outcome.model = ModelID(model);
    outcome.usage = usage;
    outcome.durationMs = durationMs;
    fleet_->emit(EventTurnEnded{agent_, id, outcome});
  }
  void override(bool byUser) { fleet_->emit(EventCandidateChanged{agent_, testing::sonnet(), byUser}); }

  // Prices each usage by itself and adds the results. The model must be in the catalogue with a
  // price, as both are dereferenced.
  static double cost(const std::string& model, std::initializer_list<TokenUsage> usages) {
    double total = 0;
    for (const auto& u : usages) total += ModelCatalog::spec(ModelID(model))->price->cost(u);
    return total;
  }

  AgentID agent_{"a1"};
};

TEST_F(Week, AnEmptyJournalGivesAnEmptyReport) {
  open();
  const double now = clock_.now();
  EXPECT_EQ(fleet_->week(now), (WeekReport{now - 7 * kDaySeconds, {}, 0, 0, std::nullopt, std::nullopt}));
}

TEST_F(Week, CountsTheWorkOfTheLastSevenDays) {
  const std::string sonnet = "claude-sonnet-5-5", unknown = "no-such-model";
  ASSERT_TRUE(ModelCatalog::spec(ModelID(sonnet)) && ModelCatalog::spec(ModelID(sonnet))->price);
  ASSERT_FALSE(ModelCatalog::spec(ModelID(unknown)));
  const TokenUsage a{1000, 500, 0, 0}, b{300000, 20, 50, 7}, c{10, 0, 0, 0}, d{5, 9, 0, 0};
  open();
  const double start = clock_.now();
  // Timeline: this override and the first routing fall on day 0, everything later on day 2. The
  // report is taken for day 8, so its window opens on day 1.
  override(true);  // eight days before the report: outside
  // Routed with an escalation outside the window, ended inside: counted,
  // but not as an escalation.
  turn(sonnet, TurnStatusSucceeded{}, a, 1000, true, 2 * kDay);
  // Of these two changes only the user's own is counted, hence one override in the report.
  override(true);
  override(false);
  turn(sonnet, TurnStatusFailed{"boom"}, b, 0, true);          // output tokens make it count
  turn(sonnet, TurnStatusFailed{"no start"}, TokenUsage::zero, 0);  // did nothing
  // This turn has no output tokens and the next no duration, yet both count.
  turn(unknown, TurnStatusSucceeded{}, c, 20);
  turn(unknown, TurnStatusStopped{}, d, 0);

  const double now = start + 8 * kDaySeconds;
  const WeekReport report = fleet_->week(now);
  EXPECT_EQ(report.since, now - 7 * kDaySeconds);
  ASSERT_EQ(report.rows.size(), 2u);
  const double sonnetPrice = cost(sonnet, {a, b});
  EXPECT_EQ(report.rows[0].model, ModelID(sonnet));
  EXPECT_EQ(report.rows[0].turns, 2);
  EXPECT_EQ(report.rows[0].succeeded, 1);
  EXPECT_EQ(report.rows[0].usage, a + b);
  ASSERT_TRUE(report.rows[0].listPriceUSD);
  EXPECT_DOUBLE_EQ(*report.rows[0].listPriceUSD, sonnetPrice);
  // A model without a price still gets its row, with usage 15 and 9 from c + d, but no list price.
  EXPECT_EQ(report.rows[1], (WeekReport::Row{ModelID(unknown), 2, 1, c + d, std::nullopt}));
  EXPECT_EQ(report.overrides, 1);
  EXPECT_EQ(report.escalations, 1);
  ASSERT_TRUE(report.listPriceUSD);
  // The unpriced turns add nothing to this total, while the strongest total below prices all four
  // counted usages, theirs included.
  EXPECT_DOUBLE_EQ(*report.listPriceUSD, sonnetPrice);
  ASSERT_TRUE(report.strongestListPriceUSD);
  EXPECT_DOUBLE_EQ(*report.strongestListPriceUSD, cost("claude-fable-5-1", {a, b, c, d}));

  // An event exactly at the start of the window counts.
  EXPECT_EQ(fleet_->week(start + 7 * kDaySeconds).overrides, 2);
  const Request request = RequestWeek{};
  const RequestContext context;
  EXPECT_EQ(async::runUntilDone(ctx_, [&] { return fleet_->handle(request, context); }),
            Reply(ReplyWeek{fleet_->week(clock_.now())}));
}

TEST_F(Week, OnlyUnpricedModelsLeaveBothTotalsAtTheirDefaults) {
  open();
  turn("no-such-model", TurnStatusSucceeded{}, {1, 1, 0, 0}, 5);
  const WeekReport report = fleet_->week(clock_.now());
  ASSERT_EQ(report.rows.size(), 1u);
  // Nothing here has a list price, so that total is absent rather than zero; the strongest total
  // still prices the usage.
  EXPECT_EQ(report.listPriceUSD, std::nullopt);
  ASSERT_TRUE(report.strongestListPriceUSD);
  EXPECT_GT(*report.strongestListPriceUSD, 0);
}

// A journal of months takes seconds to read: the request reads it off the
// strand, which keeps serving turns and clients meanwhile.
TEST_F(Week, TheRequestReadsTheJournalOffTheStrand) {
  open();
  turn("claude-sonnet-5-5", TurnStatusSucceeded{}, {10, 20, 0, 0}, 1000);
  testing::HeldWork held;
  fleet_->offload = held.launcher();
  const RequestContext context;
  const Request weekly = RequestWeek{}, hello = RequestHello{"app", "1"};
  auto week = asio::co_spawn(ctx_, fleet_->handle(weekly, context), asio::use_future);
  // Runs the request up to its hand-off: the scan is now a held job, not yet run.
  testing::drain(ctx_);
  ASSERT_EQ(held.jobs.size(), 1u);
  EXPECT_EQ(async::runUntilDone(ctx_, [&] { return fleet_->handle(hello, context); }),
            Reply(ReplyHello{Fleet::identity()}));
  EXPECT_FALSE(testing::ready(week));
  // Runs the scan on this thread; the context must then be pumped for the request to resume and
  // reply.
  held.release();
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return testing::ready(week); }));
  EXPECT_EQ(week.get(), Reply(ReplyWeek{fleet_->week(clock_.now())}));
}

}  // namespace
}  // namespace kelvo
