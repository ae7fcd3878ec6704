#pragma once
// The router picks agent tool, model, effort and payment for one task, says
// whether the task continues an existing agent, and writes why, one trace
// line per layer that changed or restricted something. `route` is the one
// call from outside: it reads only its arguments and the built-in catalog,
// keeps nothing between calls and never fails; when nothing can run, the
// plan says why in a sentence, and a plan at its limit becomes a question.
// The other operations are what it is built from, each pure as well.
//
// It runs for every route preview (every pause in typing) as well as for
// every task sent, so its cost stays linear in tools, catalog rows and
// rules, and it copies no agent: continuation works on pointers into the
// context. With the owner's agent index in the context, continuation looks
// only at the task folder's recent agents and at the turns that changed a
// file of the named file's last component, so a growing fleet does not slow
// typing in step; without one it walks the agents (and, for file memory,
// their turns).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KelvoCore/agent.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/reports.h"
#include "KelvoCore/routing_vocabulary.h"
#include "KelvoCore/settings.h"
#include "router/router_context.h"

namespace kelvo {

struct Router {
  // Matched against the task lowered and with spaces and tabs trimmed off
  // both ends: anywhere, then at the start.
  static constexpr std::array<std::string_view, 9> freshStartPhrases = {
      "new agent",    "start over",     "start a new",   "start fresh",    "separately",
      "from scratch", "another agent",  "don't continue", "do not continue"};
  static constexpr std::array<std::string_view, 11> continuationPhrases = {
      "continue", "keep going", "also ",      "and now",     "now ",     "next,",
      "then ",    "follow up",  "same thing", "do the same", "try again"};
  // Matched anywhere in the lowered text.
  static constexpr std::array<std::string_view, 13> failurePhrases = {
      "still fail", "still broken", "doesn't work", "does not work", "didn't work",
      "not working", "still wrong", "that's wrong", "wrong again",   "try again",
      "same error",  "regressed",   "you broke"};

  // An agent counts as idle in a window when it was last updated less than
  // that many seconds ago: two hours for an explicit follow-up, twenty
  // minutes otherwise. File memory looks back fourteen days.
  static constexpr double followUpWindow = 7200;
  static constexpr double quietWindow = 1200;
  static constexpr double fileMemoryWindow = 1'209'600;

  static RoutePlan route(const Ask& ask, const Triage& triage, const RouterContext& ctx);

  // How a detected tool is paid; none when its sign-in could not be read,
  // since it might then bill per token. A signed-out Claude Code is paid by
  // the Anthropic key saved in the settings, when there is one.
  static std::optional<Billing> billing(const HarnessStatus& status, const Settings& settings);
  // Whether a detected tool can run: installed and signed in, or a Claude
  // Code that runs on a saved Anthropic key.
  static bool usable(const HarnessStatus& status, const Settings& settings);
  // strong for a risky task, else by difficulty; never frontier.
  static Tier baseTier(const Triage& triage);
  // The nearest tier first (exact, one up, one down, two up, ...), then the
  // highest score; the earlier candidate wins a full tie. `pool` must not be
  // empty.
  static Candidate choose(std::span<const Candidate> pool, Tier tier, const std::set<Harness>& preferred,
                          std::optional<Harness> habit, const RouterContext::Plans& plans);
  // `wanted` when the model offers it (or is unknown), else the closest
  // effort it offers, the first of equals in the model's own list.
  static Effort nearestEffort(Effort wanted, const Candidate& candidate);
  // At most three, never the harness and model of `except`, never two of
  // one harness and tier; same tier and other harnesses first.
  static std::vector<Candidate> alternatives(std::span<const Candidate> pool, const Candidate& except);
  // "Debug, difficulty 3 → Claude · Sonnet 5.5, high effort." with the
  // deciding trace note, when there is one, as a second sentence.
  static std::string why(const Triage& triage, const Candidate& candidate, std::span<const LayerNote> trace);
  static bool signalsFailure(std::string_view text);
  // The tier the agent's session normally runs at, ignoring turns moved up
  // after repeated failures.
  static Tier sessionTier(const Agent& agent);
  // The agent's latest outcome of its own: a turn the daemon interrupted
  // by stopping says nothing about the agent. None when there is none.
  static const TurnOutcome* lastOwnOutcome(const Agent& agent);
  // Consecutive failed outcomes at the end of the agent's turns, turns the
  // daemon interrupted left out.
  static int64_t failureStreak(const Agent& agent);
  // The `ask` plan for a candidate whose plan is at its limit, with up to
  // three choices: switch, wait, pay per token, cancel.
  static RoutePlan capQuestion(const Candidate& capped, const PlanID& plan, const PlanUsage& usage,
                               std::span<const Candidate> pool, const Continuation& continuation,
                               const Triage& triage, std::vector<LayerNote> trace, const Settings& settings);

 private:
  friend struct RouterTesting;
  class Routing;  // the working values and steps of one `route` call

  // The agent a task continues (it lives in the context) and the trace
  // line that says so.
  struct Continued {
    const Agent* agent = nullptr;
    std::string note;
  };

  // Which agent last edited a file the task names.
  struct FileMemoryOne {
    const Agent* agent = nullptr;
    std::string name;  // the first named file with an editor, as the task wrote it
  };
  struct FileMemoryConflict {};
  struct FileMemoryNone {};
  using FileMemory = std::variant<FileMemoryOne, FileMemoryConflict, FileMemoryNone>;

  // Up to `limit` idle agents of the folder, latest updated first; of equal
  // times the first in the agent map's order comes first.
  static std::vector<const Agent*> idle(std::string_view workspace, const RouterContext& ctx, double within,
                                        size_t limit);
  static FileMemory fileMemory(const Ask& ask, std::string_view workspace, const RouterContext& ctx);
  static std::optional<Continued> continueAgent(const Ask& ask, std::string_view workspace, const RouterContext& ctx);
  // "continuing <title>"
  static std::string titleNote(const Agent& agent);
};

}  // namespace kelvo
