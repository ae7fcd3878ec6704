// Whether a task continues an agent of its folder: an explicit follow-up
// goes to the agent most recently at work there; otherwise the agent that
// last edited a file the task names; otherwise, for a task that is not a
// follow-up, the one agent that was busy there in the last twenty minutes.
// Only agents made here count (not discovered, remote or cloud ones).
#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "KelvoCore/witness.h"
#include "router/file_names.h"
#include "router/router.h"

namespace kelvo {
namespace {

bool madeHere(const Agent& agent) { return std::holds_alternative<OriginKelvo>(agent.origin); }

bool containsAny(std::string_view text, std::span<const std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool startsWithAny(std::string_view text, std::span<const std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view p) { return text.starts_with(p); });
}

// Comparing paths folds case, which is most of a preview's cost; the turns
// of a folder name the same files again and again, so each distinct path
// is compared with the name once per call, and only when its last
// component could be the name's. A fleet of many agents in one folder
// then costs a byte comparison per file each of its turns changed.
class SameFileAs {
 public:
  explicit SameFileAs(std::string_view name) : name_(name), quick_(name) {}

  bool operator()(const std::string& changed) {
    // Most files a folder's turns changed have another name: ruled out
    // without hashing or folding either path.
    if (!quick_.maySame(changed)) return false;
    auto [known, fresh] = known_.try_emplace(changed, false);
    if (fresh) known->second = Witness::sameFile(name_, changed);
    return known->second;
  }

 private:
  std::string_view name_;
  FileNames::Name quick_;
  std::unordered_map<std::string_view, bool> known_;  // views into the context's turns
};

const Agent* agentOf(const RouterContext& ctx, const AgentID& id) {
  auto it = ctx.agents->find(id);
  return it == ctx.agents->end() ? nullptr : &it->second;
}

// The index when it can answer exactly as a walk of the agents would.
const AgentIndex* indexOf(const RouterContext& ctx) {
  return ctx.agentIndex && ctx.agentIndex->exact() ? ctx.agentIndex : nullptr;
}

bool isIdle(const Agent& agent, std::string_view workspace, const RouterContext& ctx, double within) {
  return agent.workspace == workspace && madeHere(agent) && !agent.running && ctx.now - agent.updatedAt < within;
}

// Whether file memory looks into the agent's turns.
bool remembers(const Agent& agent, std::string_view workspace) {
  return agent.workspace == workspace && madeHere(agent) && (agent.sessionRef || agent.running);
}

bool editedWithin(const TurnRecord& turn, SameFileAs& sameFile, double now) {
  if (!turn.endedAt || !turn.outcome || now - *turn.endedAt >= Router::fileMemoryWindow) return false;
  return std::ranges::any_of(turn.outcome->filesChanged, std::ref(sameFile));
}

// The agent whose turn edited `name` last; a later turn wins only when it
// ended strictly later. A turn that could not win is not looked into, and
// each agent's turns are met newest first, so in a large fleet most turns
// cost one comparison of times.
const Agent* lastEditor(std::string_view name, const std::vector<const Agent*>& agents, double now) {
  SameFileAs sameFile(name);
  const Agent* editor = nullptr;
  double endedAt = 0;
  for (const Agent* a : agents)
    for (auto turn = a->turns.rbegin(); turn != a->turns.rend(); ++turn)
      if (turn->endedAt && (!editor || *turn->endedAt > endedAt) && editedWithin(*turn, sameFile, now)) {
        editor = a;
        endedAt = *turn->endedAt;
      }
  return editor;
}

// The first of `edits` (latest first) whose turn edited the name within the
// window: the turn a walk of the agents would keep of these.
const AgentIndex::Edit* firstEdit(const AgentIndex::EditSet* edits, std::string_view workspace,
                                  const RouterContext& ctx, SameFileAs& sameFile) {
  if (!edits) return nullptr;
  for (const AgentIndex::Edit& e : *edits) {
    if (ctx.now - e.endedAt >= Router::fileMemoryWindow) break;  // and so every later entry
    const Agent* a = agentOf(ctx, *e.id);
    if (!a || !remembers(*a, workspace) || e.turn >= a->turns.size()) continue;
    if (editedWithin(a->turns[e.turn], sameFile, ctx.now)) return &e;
  }
  return nullptr;
}

// lastEditor through the index, for a name with a folded key: only the
// turns that changed a file of that last component (or of one outside
// ASCII) are looked at, latest first, and the first that qualifies wins.
const Agent* indexedLastEditor(const FileNames::Key& key, std::string_view name, std::string_view workspace,
                               const RouterContext& ctx, const AgentIndex& index) {
  SameFileAs sameFile(name);
  const AgentIndex::Edits edits = index.edits(workspace, key.folded);
  const AgentIndex::Edit* named = firstEdit(edits.named, workspace, ctx, sameFile);
  const AgentIndex::Edit* other = firstEdit(edits.other, workspace, ctx, sameFile);
  const AgentIndex::Edit* first = !other || (named && AgentIndex::Later()(*named, *other)) ? named : other;
  return first ? agentOf(ctx, *first->id) : nullptr;
}

}  // namespace

std::string Router::titleNote(const Agent& agent) { return "continuing " + UntrustedText(agent.title).shortened(40); }

std::vector<const Agent*> Router::idle(std::string_view workspace, const RouterContext& ctx, double within,
                                       size_t limit) {
  std::vector<const Agent*> out;
  if (const AgentIndex* index = indexOf(ctx)) {
    const AgentIndex::RecentSet* recent = index->recent(workspace);
    if (!recent) return out;
    for (const AgentIndex::Recent& r : *recent) {
      if (!(ctx.now - r.updatedAt < within)) break;  // and so every later entry
      const Agent* a = agentOf(ctx, *r.id);
      if (a && isIdle(*a, workspace, ctx, within)) out.push_back(a);
      if (out.size() == limit) break;
    }
    return out;
  }
  for (const auto& [id, agent] : *ctx.agents)
    if (isIdle(agent, workspace, ctx, within)) out.push_back(&agent);
  // Stable: of equal times the map's first comes first.
  std::ranges::stable_sort(out, std::ranges::greater(), &Agent::updatedAt);
  if (out.size() > limit) out.resize(limit);
  return out;
}

Router::FileMemory Router::fileMemory(const Ask& ask, std::string_view workspace, const RouterContext& ctx) {
  const std::vector<std::string> names = Witness::paths(ask.text);
  if (names.empty()) return FileMemoryNone{};

  const AgentIndex* index = indexOf(ctx);
  // The agents a walk looks into; gathered only when one is needed.
  std::optional<std::vector<const Agent*>> agents;
  const auto walked = [&]() -> const std::vector<const Agent*>& {
    if (!agents) {
      agents.emplace();
      for (const auto& [id, agent] : *ctx.agents)
        if (remembers(agent, workspace)) agents->push_back(&agent);
    }
    return *agents;
  };

  const Agent* first = nullptr;
  const std::string* firstName = nullptr;
  for (const std::string& name : names) {
    const FileNames::Key key = FileNames::keyOf(name);
    if (key.kind == FileNames::Key::Kind::none) continue;  // the same file as nothing
    // A name outside ASCII may be the same file as any other: walk.
    const Agent* editor = index && key.kind == FileNames::Key::Kind::folded
                              ? indexedLastEditor(key, name, workspace, ctx, *index)
                              : lastEditor(name, walked(), ctx.now);
    if (!editor) continue;
    if (!first) {
      first = editor;
      firstName = &name;
    } else if (editor->id != first->id) {
      return FileMemoryConflict{};
    }
  }
  if (!first) return FileMemoryNone{};
  return FileMemoryOne{first, *firstName};
}

std::optional<Router::Continued> Router::continueAgent(const Ask& ask, std::string_view workspace,
                                                       const RouterContext& ctx) {
  const std::string lower = text::lowercased(ask.text);
  const std::string_view t = text::trimmedOf(lower, " \t");
  if (containsAny(t, freshStartPhrases)) return std::nullopt;

  const bool explicitly = startsWithAny(t, continuationPhrases) || signalsFailure(t);
  if (explicitly)
    if (const std::vector<const Agent*> latest = idle(workspace, ctx, followUpWindow, 1); !latest.empty())
      return Continued{latest.front(), titleNote(*latest.front())};
  if (ask.source == AskSource::replay) return std::nullopt;

  const FileMemory memory = fileMemory(ask, workspace, ctx);
  if (const auto* one = std::get_if<FileMemoryOne>(&memory))
    return Continued{one->agent, "continuing the agent that last edited " + UntrustedText(one->name).shortened(60)};
  if (std::holds_alternative<FileMemoryNone>(memory) && !explicitly) {
    const std::vector<const Agent*> recent = idle(workspace, ctx, quietWindow, 2);
    if (recent.size() == 1) return Continued{recent.front(), titleNote(*recent.front())};
  }
  return std::nullopt;
}

}  // namespace kelvo
