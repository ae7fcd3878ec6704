// The fleet's display order kept change by change: after each pushed event
// it is the order of the whole fleet's sortedAgents (all of it, or one
// phase), the counts are the fleet's, and the steps it returned turn the
// order before into the order after.
#include "Orvane/fleet_order.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Orvane/tests/fleet_events.h"

namespace orvane {
namespace {

using namespace kelvo;

std::vector<std::string> idsOf(const FleetOrder& order) {
  std::vector<std::string> out;
  for (size_t i = 0; i < order.size(); ++i) out.push_back(order.at(i).rawValue);
  return out;
}

std::vector<std::string> sortedIds(const FleetState& state, std::optional<AgentPhase> only) {
  std::vector<std::string> out;
  for (const Agent* agent : state.sortedAgents())
    if (!only || agent->phase() == *only) out.push_back(agent->id.rawValue);
  return out;
}

std::vector<std::string> replayed(std::vector<std::string> ids, const std::vector<FleetOrder::Step>& steps) {
  for (const FleetOrder::Step& step : steps) {
    const auto at = ids.begin() + static_cast<std::ptrdiff_t>(step.index);
    if (step.kind == FleetOrder::Step::Kind::insert) {
      ids.insert(at, step.agent.rawValue);
    } else {
      EXPECT_EQ(*at, step.agent.rawValue) << "a step takes out another agent than it names";
      ids.erase(at);
    }
  }
  return ids;
}

TEST(FleetOrder, EachEventLeavesTheOrderOfTheWholeFleet) {
  FleetState state = fleet_testing::startingFleet().state;
  // Idle agents tying with the new ones, and a failed and a done result.
  for (int i = 0; i < 3; ++i) {
    Agent idle = fleet_testing::agent("idle-" + std::to_string(i), "Idle");
    idle.updatedAt = fleet_testing::kNow;
    state.agents.emplace(idle.id, idle);
  }
  fleet_testing::Fleet results;
  results.result("failed", 20, "Broke.", TurnStatusFailed{"broke"}).result("done", 20);
  state.agents.merge(results.state.agents);

  const std::optional<AgentPhase> filters[] = {std::nullopt, AgentPhase::working, AgentPhase::needsYou};
  std::vector<FleetOrder> orders;
  for (const auto& only : filters) orders.push_back(only ? FleetOrder(*only) : FleetOrder());
  auto check = [&](const std::vector<std::vector<std::string>>& before,
                   const std::vector<std::vector<FleetOrder::Step>>& steps) {
    for (size_t i = 0; i < orders.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(idsOf(orders[i]), sortedIds(state, filters[i]));
      EXPECT_EQ(replayed(before[i], steps[i]), idsOf(orders[i]));
      for (AgentPhase phase : {AgentPhase::idle, AgentPhase::working, AgentPhase::needsYou, AgentPhase::done,
                               AgentPhase::failed})
        EXPECT_EQ(orders[i].count(phase), state.count(phase));
    }
  };
  for (FleetOrder& order : orders) order.reset(state);
  check({idsOf(orders[0]), idsOf(orders[1]), idsOf(orders[2])}, {{}, {}, {}});

  int64_t seq = 0;
  for (const auto& c : fleet_testing::pushedFrames()) {
    SCOPED_TRACE(c.what);
    const auto* event = std::get_if<FrameEvent>(&c.frame);
    if (!event) continue;  // activity lines change no agent's record
    Envelope envelope = event->_0;
    envelope.seq = ++seq;
    const FleetChange change = state.changeOf(envelope.event);
    state.apply(std::move(envelope));
    std::vector<std::vector<std::string>> before;
    std::vector<std::vector<FleetOrder::Step>> steps;
    for (FleetOrder& order : orders) {
      before.push_back(idsOf(order));
      steps.push_back(order.follow(state, change));
    }
    check(before, steps);
  }
}

}  // namespace
}  // namespace orvane
