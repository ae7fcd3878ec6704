#pragma once
// The agents made here, by folder and by the files their turns changed, so
// that continuation looks only at the agents that can match a task instead
// of walking the whole fleet on every preview. Its owner keeps it in step
// with the agent map, calling `update` for each agent an event changes; a
// route never rebuilds it. The router still reads each agent it is pointed
// at from the map and checks it there: the index only narrows and orders.
//
// Only agents made here are indexed (continuation looks at no other), and of
// their turns only the finished ones with an outcome.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "KelvoCore/agent.h"
#include "KelvoCore/typed_id.h"

namespace kelvo {

class AgentIndex {
 public:
  using Agents = std::map<AgentID, Agent>;

  // An agent of a folder.
  struct Recent {
    double updatedAt = 0;
    const AgentID* id = nullptr;  // the index's own key
  };
  // A finished turn that changed a file.
  struct Edit {
    double endedAt = 0;
    const AgentID* id = nullptr;
    size_t turn = 0;  // its place in the agent's turns
  };
  // Latest first; equal times in the agent map's order, then turn order:
  // the first entry that qualifies is the one a walk of the map would keep.
  struct Later {
    bool operator()(const Recent& a, const Recent& b) const;
    bool operator()(const Edit& a, const Edit& b) const;
  };
  using RecentSet = std::set<Recent, Later>;
  using EditSet = std::set<Edit, Later>;

  AgentIndex() = default;
  explicit AgentIndex(const Agents& agents);
  // Entries point at the index's own keys, which a move keeps in place.
  AgentIndex(AgentIndex&&) = default;
  AgentIndex& operator=(AgentIndex&&) = default;
  AgentIndex(const AgentIndex&) = delete;
  AgentIndex& operator=(const AgentIndex&) = delete;

  // Reads agent `id` again as it is now; null when it is gone.
  void update(const AgentID& id, const Agent* agent);

  // The agents of `folder`; null when it has none.
  const RecentSet* recent(std::string_view folder) const;
  // The turns of `folder` that changed a file whose FileNames key is
  // `folded`, and those that changed one whose key is `any`; null for none.
  struct Edits {
    const EditSet* named = nullptr;
    const EditSet* other = nullptr;
  };
  Edits edits(std::string_view folder, std::string_view folded) const;

  // False while an indexed time is not a number, which has no place in the
  // order: readers then walk the map.
  bool exact() const { return unordered_ == 0; }

  size_t size() const { return agents_.size(); }
  // The same entries, in the same places.
  friend bool operator==(const AgentIndex& a, const AgentIndex& b);

 private:
  struct FileEdit {
    std::string key;  // the folded key; empty for an `any` key
    size_t turn = 0;
    double endedAt = 0;
    friend bool operator<(const FileEdit& a, const FileEdit& b) {
      return std::tie(a.key, a.turn, a.endedAt) < std::tie(b.key, b.turn, b.endedAt);
    }
    friend bool operator==(const FileEdit&, const FileEdit&) = default;
  };
  // What is indexed of one agent, to take it out again.
  struct Entry {
    std::string folder;
    double updatedAt = 0;
    std::vector<FileEdit> edits;  // sorted, without repeats
    bool unordered = false;       // a time that is not a number
  };
  struct Folder {
    RecentSet recent;
    std::map<std::string, EditSet, std::less<>> named;
    EditSet other;
    bool empty() const { return recent.empty() && named.empty() && other.empty(); }
  };

  static Entry entryOf(const Agent& agent);
  void add(const AgentID* id, const Entry& entry);
  void remove(const AgentID* id, const Entry& entry);
  void addRecent(Folder& folder, const AgentID* id, double updatedAt);
  void removeRecent(Folder& folder, const AgentID* id, double updatedAt);
  void addEdit(Folder& folder, const AgentID* id, const FileEdit& edit);
  void removeEdit(Folder& folder, const AgentID* id, const FileEdit& edit);
  void dropIfEmpty(const std::string& folder);

  std::map<AgentID, Entry> agents_;
  std::map<std::string, Folder, std::less<>> folders_;
  size_t unordered_ = 0;  // agents with an unordered time
};

}  // namespace kelvo
