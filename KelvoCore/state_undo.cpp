#include "KelvoCore/state_undo.h"

#include <variant>

namespace kelvo {
namespace {

template <class K, class V>
std::optional<V> entryOf(const std::map<K, V>& map, const K& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : std::optional<V>(it->second);
}

template <class K, class V>
void putBack(std::map<K, V>& map, K key, std::optional<V> value) {
  if (value)
    map.insert_or_assign(std::move(key), std::move(*value));
  else
    map.erase(key);
}

}  // namespace

// What an event can overwrite is what `changeOf` names (the agents and
// questions, with the questions' queued answers), plus the two tables it
// does not name: plan usage and the settings.
SavedState saveBefore(const FleetState& state, const Event& event) {
  SavedState saved;
  saved.seq = state.seq;
  const FleetChange change = state.changeOf(event);
  for (const auto& id : change.agents) saved.agents.emplace_back(id, entryOf(state.agents, id));
  for (const auto& id : change.questions) {
    saved.questions.emplace_back(id, entryOf(state.questions, id));
    saved.pending.emplace_back(id, entryOf(state.pending, id));
  }
  if (std::holds_alternative<EventPlanUsage>(event)) saved.plans = state.plans;
  if (std::holds_alternative<EventSettingsChanged>(event)) saved.settings = state.settings;
  return saved;
}

void restore(FleetState& state, SavedState saved) {
  state.seq = saved.seq;
  for (auto& [id, agent] : saved.agents) putBack(state.agents, std::move(id), std::move(agent));
  for (auto& [id, question] : saved.questions) putBack(state.questions, std::move(id), std::move(question));
  for (auto& [id, answer] : saved.pending) putBack(state.pending, std::move(id), std::move(answer));
  if (saved.plans) state.plans = std::move(*saved.plans);
  if (saved.settings) state.settings = std::move(*saved.settings);
}

}  // namespace kelvo
