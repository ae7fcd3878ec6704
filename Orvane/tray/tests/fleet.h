/*
 * Builds agents and plans around one fixed time, `kNow`, and puts agents into a state by id.
 */
#pragma once
// A small fleet for the tray's tests: agents in a chosen phase and plans
// with usage windows.
#include "KelvoCore/fleet_state.h"
#include "testing/records.h"

namespace orvane::testing {

inline constexpr double kNow = 1'700'000'000;

// The phase is reached through its cause: a running turn for working, an open question for
// needsYou. Another phase sets neither.
inline kelvo::Agent agent(const char* id, std::string title, kelvo::AgentPhase phase, double updatedAt = kNow) {
  kelvo::Agent a(kelvo::AgentID(id), std::move(title), kelvo::testing::sonnet(), "/tmp/work", kelvo::OriginKelvo{},
                 updatedAt);
  if (phase == kelvo::AgentPhase::working) a.running = kelvo::TurnID(std::string(id) + "-turn");
  if (phase == kelvo::AgentPhase::needsYou) a.openQuestion = kelvo::QuestionID(std::string(id) + "-question");
  return a;
}

inline void add(kelvo::FleetState& state, kelvo::Agent a) {
  // Copied first, so the key does not depend on an agent being moved from; an agent already under
  // this id is replaced.
  const kelvo::AgentID id = a.id;
  state.agents.insert_or_assign(id, std::move(a));
}

inline kelvo::PlanUsage plan(kelvo::Provider provider, std::string name, std::vector<kelvo::UsageWindow> windows) {
  kelvo::PlanUsage usage;
  usage.plan = kelvo::PlanID{provider, std::move(name)};
  usage.windows = std::move(windows);
  return usage;
}

}  // namespace orvane::testing
