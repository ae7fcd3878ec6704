#pragma once
// Everything the user sees about the fleet, as one value that changes only by
// folding envelopes through `apply`. The daemon folds each envelope right
// after the journal hands it back; every app folds the same envelopes, pushed
// over the socket, into its own copy started from a snapshot. Both sides run
// this one reducer, so they cannot drift apart.
//
// `apply` never fails and checks no references: a question may name an
// absent agent and a pending answer an absent question; the views skip them.
// `seq` only ever grows, yet an older envelope is still applied.
//
// Nothing is cached or indexed: the views are recomputed from the maps on
// every call, and the few rows that look questions up by agent scan them all
// (a fleet holds a handful of open questions). A view that keeps its rows
// across changes asks `changeOf` what an event touches. Ties in the inbox
// fall back to id order (InboxEntry::Rank); ties in the other views' orders
// are not defined, and callers must not depend on them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "KelvoCore/agent.h"
#include "KelvoCore/event.h"
#include "KelvoCore/fields.h"
#include "KelvoCore/json_value.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/question.h"
#include "KelvoCore/settings.h"
#include "KelvoCore/turn.h"
#include "KelvoCore/typed_id.h"

namespace kelvo {

// One entry of the inbox: an open question with the agent that asks it, or
// an agent's latest finished turn the user has not read. Computed, never coded.
struct InboxItem {
  struct QuestionCase {
    Question question;
    Agent agent;
    friend bool operator==(const QuestionCase&, const QuestionCase&) = default;
  };
  struct ResultCase {
    Agent agent;
    TurnRecord turn;
    friend bool operator==(const ResultCase&, const ResultCase&) = default;
  };
  std::variant<QuestionCase, ResultCase> item;

  static InboxItem question(Question question, Agent agent);
  static InboxItem result(Agent agent, TurnRecord turn);

  // "q:<question>" or "r:<agent>:<turn>": a newer finished turn of the same
  // agent is a new item, and the two kinds never share an id.
  std::string id() const;
  const Agent& agent() const;
  // A question's creation; a result's end, or its start when it has none.
  double date() const;

  friend bool operator==(const InboxItem&, const InboxItem&) = default;
};

// An inbox entry that points into the state instead of copying the agent
// and its turns: valid until the state next changes. A view that keeps
// items across changes compares against these and copies only what moved.
struct InboxEntry {
  const Question* question = nullptr;  // set for a question, else the turn is
  const Agent* agent = nullptr;
  const TurnRecord* turn = nullptr;

  std::string id() const;  // as InboxItem::id
  double date() const;     // as InboxItem::date
  InboxItem item() const;
  // Whether `item` is this entry's item, without making one.
  bool sameAs(const InboxItem& item) const;

  // The entry's place in the inbox as a total order: questions before
  // results, then by `when` ascending, then by `tie`. Sorting by it gives
  // exactly the order of FleetState::inboxEntries, its ties included (those
  // fall back to the maps' id order), so a view can place one entry by
  // binary search instead of sorting them all again.
  struct Rank {
    int section = 0;  // 0 a question, 1 a result
    double when = 0;  // a question's creation; minus a result's date (newest first)
    std::string tie;  // the question's id, or the result's agent id
    friend bool operator<(const Rank& a, const Rank& b) {
      if (a.section != b.section) return a.section < b.section;
      if (a.when != b.when) return a.when < b.when;
      return a.tie < b.tie;
    }
  };
  Rank rank() const;
};

// What one event changes, by id, so that a view derived agent by agent redoes
// only those agents instead of the whole fleet.
//  - `agents`: every agent whose record changed or went away, and the owners
//    (before and after) of every listed question.
//  - `questions`: every question opened, closed, removed, or whose queued
//    answer came or went.
struct FleetChange {
  bool everything = false;  // a whole new state: redo all
  std::vector<AgentID> agents;
  std::vector<QuestionID> questions;
};

struct FleetState {
  std::map<AgentID, Agent> agents;
  std::map<QuestionID, Question> questions;      // the open ones
  std::map<QuestionID, PendingAnswer> pending;   // by the question answered, inside the undo window
  std::map<std::string, PlanUsage> plans;        // by the provider's raw value
  Settings settings;
  int64_t seq = 0;  // the highest envelope number applied

  // Applies each envelope in list order: no sorting, no skipping.
  static FleetState replaying(std::vector<Envelope> envelopes);

  // Replay hands over each decoded envelope; a kept one is copied.
  void apply(Envelope&& envelope);
  void apply(const Envelope& envelope) { apply(Envelope(envelope)); }
  // What applying `event` to this state would change; read before applying it.
  FleetChange changeOf(const Event& event) const;

  int64_t count(AgentPhase phase) const;
  // By phase (needs you, working, failed, done, idle), then newest stamp
  // first. Points into `agents` (no copies of every turn for each redraw):
  // valid until the state next changes.
  std::vector<const Agent*> sortedAgents() const;
  // A phase's place in that order, 0 to kPhases - 1.
  static constexpr size_t kPhases = 5;
  static size_t phaseRank(AgentPhase phase);
  // Questions without a queued answer, oldest first; then unread results of
  // agents that neither run nor ask, newest first.
  std::vector<InboxItem> inbox() const;
  // The same entries in the same order, without copies.
  std::vector<InboxEntry> inboxEntries() const;
  // The entries of one agent, unordered: those of `asked` (its open
  // questions, which the caller indexes) without a queued answer, then its
  // result. None for an absent agent. Over all agents, these are exactly
  // the entries of inboxEntries.
  std::vector<InboxEntry> inboxEntriesOf(const AgentID& agent, const std::vector<QuestionID>& asked) const;
  // The agent's earliest-created question, queued answer or not.
  std::optional<QuestionID> nextQuestion(const AgentID& agent) const;

  static constexpr auto fields() {
    return std::tuple{field("agents", &FleetState::agents),     field("questions", &FleetState::questions),
                      field("pending", &FleetState::pending),   field("plans", &FleetState::plans),
                      field("settings", &FleetState::settings), field("seq", &FleetState::seq)};
  }
  friend bool operator==(const FleetState&, const FleetState&) = default;
};

// Coded once, in fleet_state.cpp: the state travels whole as the snapshot.
// All six keys are required.
void kelvoEncode(json::Value& out, const FleetState& state);
void kelvoEncodeText(std::string& out, const FleetState& state);
void kelvoDecode(const json::Value& in, FleetState& state);

}  // namespace kelvo
