#pragma once
// Shared by the tests of a turn's end: finish, waits, answers, permission
// requests. The turn start and ask operations are built elsewhere, so these
// tests set agents and turns up through the journal (agentCreated,
// turnRouted, turnStarted) and tolerate the start operations as the last
// step of what they test.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KelvoCore/errors.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "testing/records.h"

namespace kelvo::testing {

class TurnEndFixture : public FleetFixture {
 protected:
  void SetUp() override { open(); }
  Fleet& fleet() { return *fleet_; }

  AgentID addAgent(Candidate candidate = sonnet(), std::string workspace = "/home/me/app") {
    const AgentID id = AgentID::make();
    fleet().emit(EventAgentCreated{Agent(id, "Fix the crash", std::move(candidate), std::move(workspace), OriginKelvo{}, fleet().now())});
    return id;
  }
  TurnID route(const AgentID& agent, std::string ask = "fix the crash", RouteDecision decision = sampleDecision()) {
    const TurnID turn = TurnID::make();
    fleet().emit(EventTurnRouted{agent, turn, std::move(ask), std::move(decision)});
    return turn;
  }
  // Running as the turn start leaves it: journalled, with live progress.
  TurnID runTurn(const AgentID& agent, std::string ask = "fix the crash", RouteDecision decision = sampleDecision()) {
    const TurnID turn = route(agent, std::move(ask), std::move(decision));
    fleet().emit(EventTurnStarted{agent, turn});
    fleet().progress[turn] = Fleet::Progress{"", {}, fleet().now(), fleet().now()};
    return turn;
  }
  // The next-turn start that ends a finish is not this module's.
  void finish(const AgentID& agent, const TurnID& turn, Finish f) {
    try {
      fleet().finish(agent, turn, f);
    } catch (const UserError&) {
    }
  }
  // A turn that ended with `status`, as finish would have left it.
  void ended(const AgentID& agent, TurnStatus status) {
    const TurnID turn = route(agent);
    TurnOutcome outcome = sampleOutcome(std::move(status));
    outcome.witness.reset();
    fleet().emit(EventTurnEnded{agent, turn, outcome});
  }
  QuestionID openQuestion(const AgentID& agent, std::optional<TurnID> turn, QuestionKind kind, std::vector<Choice> choices,
                          bool allowsText = false) {
    Question q(QuestionID::make(), agent, std::move(turn), std::move(kind), UntrustedText("?"), choices, allowsText, fleet().now());
    fleet().emit(EventQuestionOpened{q});
    return q.id;
  }

  // Lets every task that is due run.
  void settle() {
    ctx_.restart();
    ctx_.poll();
  }
  // Work started from the test (outside the strand) begins sleeping first.
  void advance(double seconds) {
    settle();
    clock_.advance(async::seconds(seconds));
    settle();
  }

  int64_t mark() const { return fleet_->state.seq; }
  std::vector<Event> eventsSince(int64_t seq) {
    std::vector<Event> out;
    for (auto& e : fleet().journal().load())
      if (e.seq > seq) out.push_back(std::move(e.event));
    return out;
  }
  std::vector<std::string> kindsSince(int64_t seq) {
    std::vector<std::string> out;
    for (const Event& e : eventsSince(seq)) out.emplace_back(caseNames(Tag<Event>{})[e.index()]);
    return out;
  }
  template <class E>
  std::vector<E> since(int64_t seq) {
    std::vector<E> out;
    for (const Event& e : eventsSince(seq))
      if (const auto* hit = std::get_if<E>(&e)) out.push_back(*hit);
    return out;
  }

  const Agent& agentOf(const AgentID& id) { return fleet().state.agents.at(id); }
  const TurnRecord& record(const AgentID& agent, const TurnID& turn) {
    for (const auto& t : agentOf(agent).turns)
      if (t.id == turn) return t;
    throw std::out_of_range("no such turn");
  }
};

inline Finish finishWith(TurnStatus status, std::string text = "", std::optional<int64_t> durationMs = 1000) {
  Finish f;
  f.status = std::move(status);
  f.text = std::move(text);
  f.model = ModelID("claude-sonnet-5-5");
  f.durationMs = durationMs;
  return f;
}

inline Candidate perToken() {
  return {Harness::claudeCode, ModelID("claude-sonnet-5-5"), Effort::high, BillingAPIKey{Provider::anthropic}};
}

}  // namespace kelvo::testing
