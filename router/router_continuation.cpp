// Whether a task continues an agent of its folder: an explicit follow-up
// goes to the agent most recently at work there; otherwise the agent that
// last edited a file the task names; otherwise, for a task that is not a
// follow-up, the one agent that was busy there in the last twenty minutes.
// Only agents made here count (not discovered, remote or cloud ones).
#include <algorithm>
#include <functional>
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

// Of equal times the first met wins.
const Agent* latestUpdated(const std::vector<const Agent*>& agents) {
  const Agent* latest = nullptr;
  for (const Agent* a : agents)
    if (!latest || a->updatedAt > latest->updatedAt) latest = a;
  return latest;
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

}  // namespace

std::string Router::titleNote(const Agent& agent) { return "continuing " + UntrustedText(agent.title).shortened(40); }

std::vector<const Agent*> Router::idle(std::string_view workspace, const RouterContext& ctx, double within) {
  std::vector<const Agent*> out;
  for (const auto& [id, agent] : *ctx.agents)
    if (agent.workspace == workspace && madeHere(agent) && !agent.running && ctx.now - agent.updatedAt < within)
      out.push_back(&agent);
  return out;
}

Router::FileMemory Router::fileMemory(const Ask& ask, std::string_view workspace, const RouterContext& ctx) {
  const std::vector<std::string> names = Witness::paths(ask.text);
  if (names.empty()) return FileMemoryNone{};

  std::vector<const Agent*> agents;
  for (const auto& [id, agent] : *ctx.agents)
    if (agent.workspace == workspace && madeHere(agent) && (agent.sessionRef || agent.running))
      agents.push_back(&agent);

  const Agent* first = nullptr;
  const std::string* firstName = nullptr;
  for (const std::string& name : names) {
    const Agent* editor = lastEditor(name, agents, ctx.now);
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
    if (const Agent* recent = latestUpdated(idle(workspace, ctx, followUpWindow)))
      return Continued{recent, titleNote(*recent)};
  if (ask.source == AskSource::replay) return std::nullopt;

  const FileMemory memory = fileMemory(ask, workspace, ctx);
  if (const auto* one = std::get_if<FileMemoryOne>(&memory))
    return Continued{one->agent, "continuing the agent that last edited " + UntrustedText(one->name).shortened(60)};
  if (std::holds_alternative<FileMemoryNone>(memory) && !explicitly) {
    const std::vector<const Agent*> recent = idle(workspace, ctx, quietWindow);
    if (recent.size() == 1) return Continued{recent.front(), titleNote(*recent.front())};
  }
  return std::nullopt;
}

}  // namespace kelvo
