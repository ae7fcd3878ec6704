/*
 * Sets the fields an agent's phase follows from, not a phase itself: agentIn makes one such agent,
 * and Fleet stores it and hands back pointers to every agent added so far, in the order added.
 */
#pragma once
// Agents in a chosen phase, for the strip's tests.
#include <deque>

#include "KelvoCore/agent.h"
#include "testing/records.h"

namespace orvane::strip::testing {

inline kelvo::Agent agentIn(const std::string& id, kelvo::AgentPhase phase) {
  using namespace kelvo;
  Agent a(AgentID(id), "Task " + id, kelvo::testing::sonnet(), "/tmp", OriginKelvo{}, 1'700'000'000);
  switch (phase) {
    case AgentPhase::idle: break;
    case AgentPhase::working: a.running = TurnID("t"); break;
    case AgentPhase::needsYou: a.openQuestion = QuestionID("q"); break;
    // These two differ only in the outcome of the single turn pushed below, succeeded or failed;
    // both are unread.
    case AgentPhase::done:
    case AgentPhase::failed:
      a.unread = true;
      a.turns.push_back(kelvo::testing::sampleTurn(
          "t", kelvo::testing::sampleOutcome(phase == AgentPhase::done ? TurnStatus(TurnStatusSucceeded{})
                                                                        : TurnStatus(TurnStatusFailed{"broke"}))));
      break;
  }
  return a;
}

// Keeps the agents alive for the pointers handed to the strip.
struct Fleet {
  // A deque's push_back leaves existing elements where they are, so pointers from earlier add
  // calls stay valid; a growing vector would move them.
  std::deque<kelvo::Agent> agents;
  std::vector<const kelvo::Agent*> add(const std::string& id, kelvo::AgentPhase phase) {
    agents.push_back(agentIn(id, phase));
    return pointers();
  }
  std::vector<const kelvo::Agent*> pointers() const {
    std::vector<const kelvo::Agent*> out;
    for (const auto& a : agents) out.push_back(&a);
    return out;
  }
};

}  // namespace orvane::strip::testing
