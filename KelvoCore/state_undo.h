#pragma once
// The parts of a FleetState that applying one event overwrites, as they
// were: restoring them takes the event back. The daemon applies a request's
// events as it makes them and takes them back when the journal does not
// take them; several are restored newest first.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KelvoCore/fleet_state.h"

namespace kelvo {

struct SavedState {
  int64_t seq = 0;
  std::vector<std::pair<AgentID, std::optional<Agent>>> agents;
  std::vector<std::pair<QuestionID, std::optional<Question>>> questions;
  std::vector<std::pair<QuestionID, std::optional<PendingAnswer>>> pending;
  std::optional<std::map<std::string, PlanUsage>> plans;
  std::optional<Settings> settings;
};

// Read before `event` is applied to `state`.
SavedState saveBefore(const FleetState& state, const Event& event);
void restore(FleetState& state, SavedState saved);

}  // namespace kelvo
