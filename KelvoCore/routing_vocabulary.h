#pragma once
// The values with which a task enters routing (`Ask`, `Triage`) and a result
// leaves it (`RouteDecision`, `RoutePlan`). Plain values with no behaviour but
// the triage clamp and `decision(plan)`. The clamp belongs to construction
// only: a decoded triage keeps the difficulty it was stored with.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KelvoCore/choice.h"
#include "KelvoCore/enum_table.h"
#include "KelvoCore/fields.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/typed_id.h"

namespace kelvo {

// Declaration order is also the index order of tables keyed by kind.
enum class TaskKind { question, explain, docs, rename, boilerplate, test, debug, feature, refactor, design, review, ops };
inline constexpr EnumName<TaskKind> kTaskKindNames[] = {
    {TaskKind::question, "question"}, {TaskKind::explain, "explain"},   {TaskKind::docs, "docs"},
    {TaskKind::rename, "rename"},     {TaskKind::boilerplate, "boilerplate"}, {TaskKind::test, "test"},
    {TaskKind::debug, "debug"},       {TaskKind::feature, "feature"},   {TaskKind::refactor, "refactor"},
    {TaskKind::design, "design"},     {TaskKind::review, "review"},     {TaskKind::ops, "ops"},
};
constexpr auto enumNames(TaskKind) { return std::span(kTaskKindNames); }

struct Triage {
  enum class Source { onDevice, heuristic };

  TaskKind kind = TaskKind::question;
  int64_t difficulty = 1;  // 1 (easiest) to 5
  bool risky = false;
  bool needsVision = false;
  Source source = Source::heuristic;

  Triage() = default;  // for decoding
  // Clamps the difficulty into 1...5.
  Triage(TaskKind kind, int64_t difficulty, bool risky, bool needsVision, Source source);

  static constexpr auto fields() {
    return std::tuple{field("kind", &Triage::kind), field("difficulty", &Triage::difficulty),
                      field("risky", &Triage::risky), field("needsVision", &Triage::needsVision),
                      field("source", &Triage::source)};
  }
  friend bool operator==(const Triage&, const Triage&) = default;
};
inline constexpr EnumName<Triage::Source> kTriageSourceNames[] = {{Triage::Source::onDevice, "on-device"},
                                                                  {Triage::Source::heuristic, "heuristic"}};
constexpr auto enumNames(Triage::Source) { return std::span(kTriageSourceNames); }

// The router layer that wrote a trace line.
enum class Layer { constraints, rules, triage, escalation, learned, user };
inline constexpr EnumName<Layer> kLayerNames[] = {
    {Layer::constraints, "L0"}, {Layer::rules, "L1"},   {Layer::triage, "L2"},
    {Layer::escalation, "L3"},  {Layer::learned, "L4"}, {Layer::user, "You"},
};
constexpr auto enumNames(Layer) { return std::span(kLayerNames); }

struct LayerNote {
  Layer layer = Layer::constraints;
  std::string note;  // shown to the user

  static constexpr auto fields() { return std::tuple{field("layer", &LayerNote::layer), field("note", &LayerNote::note)}; }
  friend bool operator==(const LayerNote&, const LayerNote&) = default;
};

struct ContinuationNew {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const ContinuationNew&, const ContinuationNew&) = default;
};
struct ContinuationResume {
  AgentID _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ContinuationResume::_0)}; }
  friend bool operator==(const ContinuationResume&, const ContinuationResume&) = default;
};
using Continuation = std::variant<ContinuationNew, ContinuationResume>;
constexpr std::array<std::string_view, 2> caseNames(Tag<Continuation>) { return {"new", "resume"}; }

enum class AskSource { text, voice, cli, remote, replay };
inline constexpr EnumName<AskSource> kAskSourceNames[] = {
    {AskSource::text, "text"}, {AskSource::voice, "voice"}, {AskSource::cli, "cli"},
    {AskSource::remote, "remote"}, {AskSource::replay, "replay"}};
constexpr auto enumNames(AskSource) { return std::span(kAskSourceNames); }

struct Ask {
  std::string text;
  std::optional<std::string> workspace;  // the folder the task is for
  std::optional<AgentID> target;         // the agent to continue
  std::optional<Candidate> pinned;       // picked by hand
  AskSource source = AskSource::text;
  std::vector<std::string> attachments;  // file paths

  static constexpr auto fields() {
    return std::tuple{field("text", &Ask::text),     field("workspace", &Ask::workspace),
                      field("target", &Ask::target), field("pinned", &Ask::pinned),
                      field("source", &Ask::source), field("attachments", &Ask::attachments)};
  }
  friend bool operator==(const Ask&, const Ask&) = default;
};

struct RouteDecision {
  Candidate candidate;
  Continuation continuation;
  std::string why;  // one line for the user
  std::vector<LayerNote> trace;
  Triage triage;
  Tier tier = Tier::standard;
  std::vector<Candidate> alternatives;

  static constexpr auto fields() {
    return std::tuple{field("candidate", &RouteDecision::candidate),
                      field("continuation", &RouteDecision::continuation),
                      field("why", &RouteDecision::why),
                      field("trace", &RouteDecision::trace),
                      field("triage", &RouteDecision::triage),
                      field("tier", &RouteDecision::tier),
                      field("alternatives", &RouteDecision::alternatives)};
  }
  friend bool operator==(const RouteDecision&, const RouteDecision&) = default;
};

struct RouteRun {
  RouteDecision _0;
  static constexpr auto fields() { return std::tuple{field("_0", &RouteRun::_0)}; }
  friend bool operator==(const RouteRun&, const RouteRun&) = default;
};
// The decision's plan is at its limit: the user is asked before anything runs.
struct RouteAsk {
  RouteDecision decision;
  PlanID plan;
  std::optional<double> resetsAt;
  Overage overage = Overage::unknown;
  std::vector<Choice> choices;

  static constexpr auto fields() {
    return std::tuple{field("decision", &RouteAsk::decision), field("plan", &RouteAsk::plan),
                      field("resetsAt", &RouteAsk::resetsAt), field("overage", &RouteAsk::overage),
                      field("choices", &RouteAsk::choices)};
  }
  friend bool operator==(const RouteAsk&, const RouteAsk&) = default;
};
struct RouteUnavailable {
  std::string reason;  // a sentence for the user
  // When every tool bills per token: what the user may pick and pay for, in
  // the order offered; absent otherwise (and from older daemons).
  std::optional<std::vector<Candidate>> perToken = std::nullopt;
  static constexpr auto fields() {
    return std::tuple{field("reason", &RouteUnavailable::reason), field("perToken", &RouteUnavailable::perToken)};
  }
  friend bool operator==(const RouteUnavailable&, const RouteUnavailable&) = default;
};
using RoutePlan = std::variant<RouteRun, RouteAsk, RouteUnavailable>;
constexpr std::array<std::string_view, 3> caseNames(Tag<RoutePlan>) { return {"run", "ask", "unavailable"}; }

// The decision a run or ask plan carries (what a preview shows); none for
// an unavailable plan.
std::optional<RouteDecision> decision(const RoutePlan& plan);

}  // namespace kelvo
