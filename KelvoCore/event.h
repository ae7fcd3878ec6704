#pragma once
// The closed vocabulary of fleet changes. The fleet state is the fold of one
// stream of envelopes: the daemon numbers each event, appends it to the
// journal, folds it and pushes the same envelope to every subscribed app,
// which folds it with the same reducer. Both the journal replay and the
// socket protocol code envelopes, so their coding is compiled once, in
// event.cpp. Every payload field is required on the wire except the answer
// of `questionClosed`.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "KelvoCore/agent.h"
#include "KelvoCore/fields.h"
#include "KelvoCore/json_value.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/question.h"
#include "KelvoCore/routing_vocabulary.h"
#include "KelvoCore/settings.h"
#include "KelvoCore/turn.h"
#include "KelvoCore/typed_id.h"

namespace kelvo {

// A new agent, or a complete replacement of one.
struct EventAgentCreated {
  Agent _0;
  static constexpr auto fields() { return std::tuple{field("_0", &EventAgentCreated::_0)}; }
  friend bool operator==(const EventAgentCreated&, const EventAgentCreated&) = default;
};
struct EventTurnRouted {
  AgentID agent;
  TurnID turn;
  std::string ask;
  RouteDecision decision;
  // The turn this one retries after it failed on the network; absent in
  // journals written before retries were marked.
  std::optional<TurnID> retryOf{};
  static constexpr auto fields() {
    return std::tuple{field("agent", &EventTurnRouted::agent), field("turn", &EventTurnRouted::turn),
                      field("ask", &EventTurnRouted::ask), field("decision", &EventTurnRouted::decision),
                      field("retryOf", &EventTurnRouted::retryOf)};
  }
  friend bool operator==(const EventTurnRouted&, const EventTurnRouted&) = default;
};
// The turn's process started.
struct EventTurnStarted {
  AgentID agent;
  TurnID turn;
  static constexpr auto fields() {
    return std::tuple{field("agent", &EventTurnStarted::agent), field("turn", &EventTurnStarted::turn)};
  }
  friend bool operator==(const EventTurnStarted&, const EventTurnStarted&) = default;
};
// The tool's own session reference became known.
struct EventSessionBound {
  AgentID agent;
  std::string ref;
  static constexpr auto fields() {
    return std::tuple{field("agent", &EventSessionBound::agent), field("ref", &EventSessionBound::ref)};
  }
  friend bool operator==(const EventSessionBound&, const EventSessionBound&) = default;
};
struct EventCandidateChanged {
  AgentID agent;
  Candidate candidate;
  bool byUser = false;  // the learned model counts the user's changes
  static constexpr auto fields() {
    return std::tuple{field("agent", &EventCandidateChanged::agent),
                      field("candidate", &EventCandidateChanged::candidate),
                      field("byUser", &EventCandidateChanged::byUser)};
  }
  friend bool operator==(const EventCandidateChanged&, const EventCandidateChanged&) = default;
};
// A fresh quota snapshot of one provider's plan.
struct EventPlanUsage {
  PlanUsage _0;
  static constexpr auto fields() { return std::tuple{field("_0", &EventPlanUsage::_0)}; }
  friend bool operator==(const EventPlanUsage&, const EventPlanUsage&) = default;
};
struct EventQuestionOpened {
  Question _0;
  static constexpr auto fields() { return std::tuple{field("_0", &EventQuestionOpened::_0)}; }
  friend bool operator==(const EventQuestionOpened&, const EventQuestionOpened&) = default;
};
// The user answered; the answer waits out its undo window.
struct EventAnswerQueued {
  PendingAnswer _0;
  static constexpr auto fields() { return std::tuple{field("_0", &EventAnswerQueued::_0)}; }
  friend bool operator==(const EventAnswerQueued&, const EventAnswerQueued&) = default;
};
struct EventAnswerUndone {
  QuestionID _0;
  static constexpr auto fields() { return std::tuple{field("_0", &EventAnswerUndone::_0)}; }
  friend bool operator==(const EventAnswerUndone&, const EventAnswerUndone&) = default;
};
// Settled, with the answer that settled it when there was one.
struct EventQuestionClosed {
  QuestionID _0;
  std::optional<Answer> answer;
  static constexpr auto fields() {
    return std::tuple{field("_0", &EventQuestionClosed::_0), field("answer", &EventQuestionClosed::answer)};
  }
  friend bool operator==(const EventQuestionClosed&, const EventQuestionClosed&) = default;
};
struct EventTurnEnded {
  AgentID agent;
  TurnID turn;
  TurnOutcome outcome;
  static constexpr auto fields() {
    return std::tuple{field("agent", &EventTurnEnded::agent), field("turn", &EventTurnEnded::turn),
                      field("outcome", &EventTurnEnded::outcome)};
  }
  friend bool operator==(const EventTurnEnded&, const EventTurnEnded&) = default;
};
// Seen and removed carry the same payload; the index keeps them distinct types.
template <int N>
struct EventAgentCase {
  AgentID _0;
  static constexpr auto fields() { return std::tuple{field("_0", &EventAgentCase::_0)}; }
  friend bool operator==(const EventAgentCase&, const EventAgentCase&) = default;
};
using EventAgentSeen = EventAgentCase<11>;  // the user saw its latest result
using EventAgentRemoved = EventAgentCase<12>;
// The settings were replaced by this complete value.
struct EventSettingsChanged {
  Settings _0;
  static constexpr auto fields() { return std::tuple{field("_0", &EventSettingsChanged::_0)}; }
  friend bool operator==(const EventSettingsChanged&, const EventSettingsChanged&) = default;
};

// A server turn the daemon gave up on (its server stopped answering) was
// stopped there once the server answered again; `found` when its tool was
// still running. Its failure reason gains the sentence saying so, once.
struct EventTurnStoppedOnServer {
  AgentID agent;
  TurnID turn;
  bool found = false;
  static constexpr std::string_view stopped = "The agent was stopped on the server.";
  static constexpr std::string_view gone = "It is no longer running on the server.";
  static constexpr auto fields() {
    return std::tuple{field("agent", &EventTurnStoppedOnServer::agent), field("turn", &EventTurnStoppedOnServer::turn),
                      field("found", &EventTurnStoppedOnServer::found)};
  }
  friend bool operator==(const EventTurnStoppedOnServer&, const EventTurnStoppedOnServer&) = default;
};

// A server turn that waits for the stop of an earlier turn on its server
// before its tool may run, so a resumed session never runs beside the old
// one. The agent shows as working, with `why` as its activity line, until
// the turn starts or ends.
struct EventTurnWaiting {
  AgentID agent;
  TurnID turn;
  std::string why;
  static constexpr auto fields() {
    return std::tuple{field("agent", &EventTurnWaiting::agent), field("turn", &EventTurnWaiting::turn),
                      field("why", &EventTurnWaiting::why)};
  }
  friend bool operator==(const EventTurnWaiting&, const EventTurnWaiting&) = default;
};

// A server turn given up on whose stop is no longer sent: it was refused
// for good, its server was removed from Settings, or it went unanswered
// too long. The turn is no longer marked as left running there, and its
// failure reason (or its stop's note) gains `why`, once.
struct EventTurnStopGivenUp {
  AgentID agent;
  TurnID turn;
  std::string why;
  static constexpr auto fields() {
    return std::tuple{field("agent", &EventTurnStopGivenUp::agent), field("turn", &EventTurnStopGivenUp::turn),
                      field("why", &EventTurnStopGivenUp::why)};
  }
  friend bool operator==(const EventTurnStopGivenUp&, const EventTurnStopGivenUp&) = default;
};

using Event = std::variant<EventAgentCreated, EventTurnRouted, EventTurnStarted, EventSessionBound,
                           EventCandidateChanged, EventPlanUsage, EventQuestionOpened, EventAnswerQueued,
                           EventAnswerUndone, EventQuestionClosed, EventTurnEnded, EventAgentSeen, EventAgentRemoved,
                           EventSettingsChanged, EventTurnStoppedOnServer, EventTurnWaiting, EventTurnStopGivenUp>;
// New cases go last: a stored journal names its events by these names.
constexpr std::array<std::string_view, 17> caseNames(Tag<Event>) {
  return {"agentCreated",   "turnRouted",      "turnStarted",         "sessionBound",   "candidateChanged", "planUsage",
          "questionOpened", "answerQueued",    "answerUndone",        "questionClosed", "turnEnded",        "agentSeen",
          "agentRemoved",   "settingsChanged", "turnStoppedOnServer", "turnWaiting",    "turnStopGivenUp"};
}

// One journal line and one pushed frame.
struct Envelope {
  int64_t seq = 0;  // 1 for the first event ever recorded, then one more per append
  double at = 0;    // the daemon's clock at the append
  Event event;

  static constexpr auto fields() {
    return std::tuple{field("seq", &Envelope::seq), field("at", &Envelope::at), field("event", &Envelope::event)};
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The event's case walk is instantiated here, through the envelope.
void kelvoEncode(json::Value& out, const Envelope& envelope);
void kelvoEncodeText(std::string& out, const Envelope& envelope);
void kelvoDecode(const json::Value& in, Envelope& envelope);

}  // namespace kelvo
