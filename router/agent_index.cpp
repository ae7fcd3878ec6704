#include "router/agent_index.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "router/file_names.h"

namespace kelvo {
namespace {

bool madeHere(const Agent& agent) { return std::holds_alternative<OriginKelvo>(agent.origin); }

template <class Set, class Same>
bool sameSets(const Set& a, const Set& b, Same same) {
  return std::ranges::equal(a, b, same);
}

bool sameRecent(const AgentIndex::Recent& a, const AgentIndex::Recent& b) {
  return a.updatedAt == b.updatedAt && *a.id == *b.id;
}

bool sameEdit(const AgentIndex::Edit& a, const AgentIndex::Edit& b) {
  return a.endedAt == b.endedAt && *a.id == *b.id && a.turn == b.turn;
}

}  // namespace

bool AgentIndex::Later::operator()(const Recent& a, const Recent& b) const {
  if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
  return *a.id < *b.id;
}

bool AgentIndex::Later::operator()(const Edit& a, const Edit& b) const {
  if (a.endedAt != b.endedAt) return a.endedAt > b.endedAt;
  if (*a.id != *b.id) return *a.id < *b.id;
  return a.turn < b.turn;
}

AgentIndex::AgentIndex(const Agents& agents) {
  for (const auto& [id, agent] : agents) update(id, &agent);
}

AgentIndex::Entry AgentIndex::entryOf(const Agent& agent) {
  Entry entry;
  entry.folder = agent.workspace;
  entry.updatedAt = agent.updatedAt;
  entry.unordered = std::isnan(agent.updatedAt);
  for (size_t n = 0; n < agent.turns.size(); ++n) {
    const TurnRecord& turn = agent.turns[n];
    if (!turn.endedAt || !turn.outcome) continue;
    for (const std::string& file : turn.outcome->filesChanged) {
      FileNames::Key key = FileNames::keyOf(file);
      if (key.kind == FileNames::Key::Kind::none) continue;
      if (std::isnan(*turn.endedAt)) {
        entry.unordered = true;
        break;
      }
      entry.edits.push_back(FileEdit{std::move(key.folded), n, *turn.endedAt});
    }
  }
  std::sort(entry.edits.begin(), entry.edits.end());
  entry.edits.erase(std::unique(entry.edits.begin(), entry.edits.end()), entry.edits.end());
  return entry;
}

void AgentIndex::update(const AgentID& id, const Agent* agent) {
  auto it = agents_.find(id);
  if (!agent || !madeHere(*agent)) {
    if (it == agents_.end()) return;
    remove(&it->first, it->second);
    agents_.erase(it);
    return;
  }
  Entry fresh = entryOf(*agent);
  if (it == agents_.end()) {
    it = agents_.emplace(id, std::move(fresh)).first;
    add(&it->first, it->second);
    return;
  }
  const AgentID* key = &it->first;
  Entry& old = it->second;
  if (old.folder != fresh.folder) {
    remove(key, old);
    old = std::move(fresh);
    add(key, old);
    return;
  }
  // Most events stamp the agent and touch one turn: move only what changed.
  Folder& folder = folders_[old.folder];
  if (!(old.updatedAt == fresh.updatedAt)) {
    removeRecent(folder, key, old.updatedAt);
    addRecent(folder, key, fresh.updatedAt);
  }
  std::vector<FileEdit> gone, come;
  std::set_difference(old.edits.begin(), old.edits.end(), fresh.edits.begin(), fresh.edits.end(),
                      std::back_inserter(gone));
  std::set_difference(fresh.edits.begin(), fresh.edits.end(), old.edits.begin(), old.edits.end(),
                      std::back_inserter(come));
  for (const FileEdit& e : gone) removeEdit(folder, key, e);
  for (const FileEdit& e : come) addEdit(folder, key, e);
  if (old.unordered) --unordered_;
  if (fresh.unordered) ++unordered_;
  old = std::move(fresh);
  dropIfEmpty(old.folder);
}

void AgentIndex::add(const AgentID* id, const Entry& entry) {
  Folder& folder = folders_[entry.folder];
  addRecent(folder, id, entry.updatedAt);
  for (const FileEdit& e : entry.edits) addEdit(folder, id, e);
  if (entry.unordered) ++unordered_;
  dropIfEmpty(entry.folder);
}

void AgentIndex::remove(const AgentID* id, const Entry& entry) {
  auto folder = folders_.find(entry.folder);
  if (folder != folders_.end()) {
    removeRecent(folder->second, id, entry.updatedAt);
    for (const FileEdit& e : entry.edits) removeEdit(folder->second, id, e);
    dropIfEmpty(entry.folder);
  }
  if (entry.unordered) --unordered_;
}

// A time that is not a number stays out of the sets: their order needs one.
void AgentIndex::addRecent(Folder& folder, const AgentID* id, double updatedAt) {
  if (!std::isnan(updatedAt)) folder.recent.insert(Recent{updatedAt, id});
}

void AgentIndex::removeRecent(Folder& folder, const AgentID* id, double updatedAt) {
  if (!std::isnan(updatedAt)) folder.recent.erase(Recent{updatedAt, id});
}

void AgentIndex::addEdit(Folder& folder, const AgentID* id, const FileEdit& edit) {
  EditSet& set = edit.key.empty() ? folder.other : folder.named[edit.key];
  set.insert(Edit{edit.endedAt, id, edit.turn});
}

void AgentIndex::removeEdit(Folder& folder, const AgentID* id, const FileEdit& edit) {
  if (edit.key.empty()) {
    folder.other.erase(Edit{edit.endedAt, id, edit.turn});
    return;
  }
  auto named = folder.named.find(edit.key);
  if (named == folder.named.end()) return;
  named->second.erase(Edit{edit.endedAt, id, edit.turn});
  if (named->second.empty()) folder.named.erase(named);
}

void AgentIndex::dropIfEmpty(const std::string& folder) {
  auto it = folders_.find(folder);
  if (it != folders_.end() && it->second.empty()) folders_.erase(it);
}

const AgentIndex::RecentSet* AgentIndex::recent(std::string_view folder) const {
  auto it = folders_.find(folder);
  return it == folders_.end() ? nullptr : &it->second.recent;
}

AgentIndex::Edits AgentIndex::edits(std::string_view folder, std::string_view folded) const {
  auto it = folders_.find(folder);
  if (it == folders_.end()) return {};
  Edits out;
  if (auto named = it->second.named.find(folded); named != it->second.named.end()) out.named = &named->second;
  if (!it->second.other.empty()) out.other = &it->second.other;
  return out;
}

bool operator==(const AgentIndex& a, const AgentIndex& b) {
  if (a.unordered_ != b.unordered_) return false;
  const auto sameEntry = [](const auto& x, const auto& y) {
    const auto& e = x.second;
    const auto& f = y.second;
    return x.first == y.first && e.folder == f.folder &&
           (e.updatedAt == f.updatedAt || (std::isnan(e.updatedAt) && std::isnan(f.updatedAt))) &&
           e.edits == f.edits && e.unordered == f.unordered;
  };
  if (!std::ranges::equal(a.agents_, b.agents_, sameEntry)) return false;
  const auto sameNamed = [](const auto& x, const auto& y) {
    return x.first == y.first && sameSets(x.second, y.second, sameEdit);
  };
  const auto sameFolder = [&](const auto& x, const auto& y) {
    return x.first == y.first && sameSets(x.second.recent, y.second.recent, sameRecent) &&
           std::ranges::equal(x.second.named, y.second.named, sameNamed) &&
           sameSets(x.second.other, y.second.other, sameEdit);
  };
  return std::ranges::equal(a.folders_, b.folders_, sameFolder);
}

}  // namespace kelvo
