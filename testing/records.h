#pragma once
// Small, fully populated fleet records for tests of coding and derived
// values. Every optional member the record has is set where it shows on the
// wire, so a round trip covers it.
#include "KelvoCore/agent.h"
#include "KelvoCore/routing_vocabulary.h"
#include "KelvoCore/turn.h"

namespace kelvo::testing {

inline Candidate sonnet() {
  return {Harness::claudeCode, ModelID("claude-sonnet-5-5"), Effort::high, BillingPlan{PlanID::claude()}};
}

inline RouteDecision sampleDecision() {
  RouteDecision d;
  d.candidate = sonnet();
  d.continuation = ContinuationNew{};
  d.why = "Debugging suits Sonnet.";
  d.trace = {LayerNote{Layer::triage, "debug, difficulty 3"}};
  d.triage = Triage(TaskKind::debug, 3, false, false, Triage::Source::heuristic);
  d.tier = Tier::standard;
  return d;
}

inline TurnOutcome sampleOutcome(TurnStatus status = TurnStatusSucceeded{}) {
  return TurnOutcome{std::move(status),
                     UntrustedText("Fixed the crash in src/app.py."),
                     ModelID("claude-sonnet-5-5"),
                     TokenUsage{1000, 500, 0, 0},
                     4250,
                     {"src/app.py"},
                     1,
                     0.0125,
                     Witness{WitnessVerdict::confirmed, {}}};
}

inline TurnRecord sampleTurn(const char* id, std::optional<TurnOutcome> outcome) {
  TurnRecord t{TurnID(id), "fix the crash", sampleDecision(), 1700000000.25, std::nullopt, std::move(outcome)};
  if (t.outcome) t.endedAt = 1700000004.5;
  return t;
}

inline Agent sampleAgent() {
  Agent a(AgentID("a1"), "Fix the crash", sonnet(), "/home/me/app", OriginKelvo{}, 1700000000);
  a.turns = {sampleTurn("t1", sampleOutcome())};
  return a;
}

}  // namespace kelvo::testing
