/*
 * Keeps agents sorted by phase rank and update time, and turns fleet changes into the remove and
 * insert steps a list view can replay. slots_ records every agent's current place, while order_
 * holds only those the optional phase filter lets through and points at the ids stored in slots_.
 * Both must change together, which reset(), take() and put() see to.
 */
#include "Orvane/fleet_order.h"

#include <algorithm>

namespace orvane {

using kelvo::AgentPhase;

namespace {

// The phase's place as sortedAgents lists them.
size_t rankOf(AgentPhase phase) { return kelvo::FleetState::phaseRank(phase); }

}  // namespace

void FleetOrder::reset(const kelvo::FleetState& state) {
  order_.clear();
  slots_.clear();
  counts_.fill(0);
  for (const auto& [id, agent] : state.agents) {
    const Slot slot{rankOf(agent.phase()), agent.updatedAt};
    const auto entry = slots_.emplace_hint(slots_.end(), id, slot);
    ++counts_[slot.rank];
    if (kept(slot)) order_.push_back({slot, &entry->first});
  }
  std::sort(order_.begin(), order_.end());
}

// Each index counts on the earlier steps being applied. If A in A, B, C moves last, the steps are
// remove 0 and insert 2. A full reset returns no steps, so the caller has to check
// change.everything.
std::vector<FleetOrder::Step> FleetOrder::follow(const kelvo::FleetState& state, const kelvo::FleetChange& change) {
  if (change.everything) {
    reset(state);
    return {};
  }
  std::vector<Step> steps;
  for (const kelvo::AgentID& id : change.agents) {
    if (auto index = take(id)) steps.push_back({Step::Kind::remove, *index, id});
    const auto found = state.agents.find(id);
    if (found == state.agents.end()) continue;
    if (auto index = put(id, {rankOf(found->second.phase()), found->second.updatedAt}))
      steps.push_back({Step::Kind::insert, *index, id});
  }
  return steps;
}

int64_t FleetOrder::count(AgentPhase phase) const { return counts_[rankOf(phase)]; }

bool FleetOrder::kept(const Slot& slot) const { return !only_ || slot.rank == rankOf(*only_); }

// Takes the agent out; its index in the order when it was kept there.
std::optional<size_t> FleetOrder::take(const kelvo::AgentID& id) {
  const auto entry = slots_.find(id);
  if (entry == slots_.end()) return std::nullopt;
  // The search needs the recorded slot, since order_ is still sorted by it and not by the agent's
  // new state.
  const Place place{entry->second, &entry->first};
  --counts_[place.slot.rank];
  std::optional<size_t> index;
  if (kept(place.slot)) {
    const auto at = std::lower_bound(order_.begin(), order_.end(), place);
    index = static_cast<size_t>(at - order_.begin());
    order_.erase(at);
  }
  // Erased last, because the place searched for above points at the id inside this entry.
  slots_.erase(entry);
  return index;
}

// Puts the agent in; its index in the order when it is kept there.
std::optional<size_t> FleetOrder::put(const kelvo::AgentID& id, Slot slot) {
  const auto entry = slots_.insert_or_assign(id, slot).first;
  ++counts_[slot.rank];
  if (!kept(slot)) return std::nullopt;
  const Place place{slot, &entry->first};
  const auto at = std::lower_bound(order_.begin(), order_.end(), place);
  const auto index = static_cast<size_t>(at - order_.begin());
  order_.insert(at, place);
  return index;
}

}  // namespace orvane
