#pragma once
// The fleet's agents in display order (that of FleetState::sortedAgents: by
// phase, the latest change first, ties by id), or only those of one phase,
// kept current from the model's changes for views that follow the fleet
// event by event (the tray's menu, the strip).
//  - `follow` re-places only the agents a change names: a lookup and a
//    binary search each, whatever the fleet holds.
//  - It returns the steps that turned the old order into the new one, so a
//    view patches its own list instead of redrawing the whole fleet. A
//    named agent that stays is taken out and put back, at the same index
//    when its place did not change: the view compares what it shows.
//  - The counts by phase cover every agent, whatever the order keeps.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "KelvoCore/fleet_state.h"

namespace orvane {

class FleetOrder {
 public:
  struct Step {
    enum class Kind { remove, insert };
    Kind kind = Kind::remove;
    // In the order as the steps before this one left it.
    size_t index = 0;
    kelvo::AgentID agent;
    friend bool operator==(const Step&, const Step&) = default;
  };

  // Every agent.
  FleetOrder() = default;
  // Only the agents in `phase`.
  explicit FleetOrder(kelvo::AgentPhase phase) : only_(phase) {}

  // Every agent afresh, as after a snapshot.
  void reset(const kelvo::FleetState& state);
  // The agents `change` names, re-placed; a change of everything resets
  // (and returns no steps: redo the whole view).
  std::vector<Step> follow(const kelvo::FleetState& state, const kelvo::FleetChange& change);

  size_t size() const { return order_.size(); }
  const kelvo::AgentID& at(size_t index) const { return *order_[index].id; }
  int64_t count(kelvo::AgentPhase phase) const;

 private:
  struct Slot {
    size_t rank = 0;  // of the phase in the display order
    double updatedAt = 0;
  };
  // Small and trivially copied, so that re-placing an agent in a long
  // order moves bytes, not strings.
  struct Place {
    Slot slot;
    const kelvo::AgentID* id = nullptr;  // the key of its entry in `slots_`
    friend bool operator<(const Place& a, const Place& b) {
      if (a.slot.rank != b.slot.rank) return a.slot.rank < b.slot.rank;
      if (a.slot.updatedAt != b.slot.updatedAt) return a.slot.updatedAt > b.slot.updatedAt;
      return *a.id < *b.id;
    }
  };
  bool kept(const Slot& slot) const;
  std::optional<size_t> take(const kelvo::AgentID& id);
  std::optional<size_t> put(const kelvo::AgentID& id, Slot slot);

  std::optional<kelvo::AgentPhase> only_;
  std::vector<Place> order_;                 // sorted; the kept agents only
  std::map<kelvo::AgentID, Slot> slots_;     // every agent
  std::array<int64_t, kelvo::FleetState::kPhases> counts_{};  // by rank
};

}  // namespace orvane
