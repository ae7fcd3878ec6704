/*
 * Folds events into the fleet's maps and derives the agent list and the inbox from them.
 * FleetState::apply raises seq, then hands the event to a Reducer that lives for that one envelope
 * and has an overload for each event case. ChangeReader mirrors those overloads without changing
 * the state, so the two have to be kept in step: an event that starts to touch another agent or
 * question must be listed there too. The inbox functions share the same id, date and result rules,
 * so copied items and pointer entries agree with each other.
 */
#include "KelvoCore/fleet_state.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

// The record of turn `id` that is changed when several share it.
TurnRecord* newestTurn(Agent& agent, const TurnID& id) {
  // Turns are appended at the back as they are routed, so the reverse walk meets the latest record
  // first: with turns t1, t2, t1 a search for t1 returns the third.
  for (auto it = agent.turns.rbegin(); it != agent.turns.rend(); ++it)
    if (it->id == id) return &*it;
  return nullptr;
}

// Finished means that the record holds an outcome. A later turn that was routed but has not ended
// is passed over, so the result before it is still found.
const TurnRecord* newestFinishedTurn(const Agent& agent) {
  for (auto it = agent.turns.rbegin(); it != agent.turns.rend(); ++it)
    if (it->outcome) return &*it;
  return nullptr;
}

// Only permissions end with their turn; another kind of question stays open past it. Reducer and
// ChangeReader both use this test, which keeps the announced questions equal to the erased ones.
bool endsWithTurn(const Question& q, const AgentID& agent, const TurnID& turn) {
  return q.agent == agent && q.turn == turn && q.isPermission();
}

// A reason may be ssh's own last line, which ends without a full stop.
bool endsSentence(std::string_view text) {
  // The ellipsis is compared as a string because it takes several bytes in UTF-8, while the other
  // three marks are single characters.
  return text.ends_with('.') || text.ends_with('!') || text.ends_with('?') || text.ends_with("…");
}

// Where the card says what became of a turn's tool on its server: a
// failure's reason, a stop's note; none for any other end.
std::string* serverNote(TurnStatus& status) {
  if (auto* failed = std::get_if<TurnStatusFailed>(&status)) return &failed->reason;
  auto* stopped = std::get_if<TurnStatusStopped>(&status);
  if (!stopped) return nullptr;
  // An absent note is created empty, so that the caller has a string to append to.
  if (!stopped->note) stopped->note.emplace();
  return &*stopped->note;
}

// One row per event case; `at` is the envelope's time. Payloads arrive as
// rvalues so a replay moves the decoded strings into the state.
class Reducer {
 public:
  // Keeps a reference to the state and the one time that all stamps of this event share.
  Reducer(FleetState& state, double at) : s_(state), at_(at) {}

  void operator()(EventAgentCreated&& e) {
    // The key needs its own copy, since the agent moved into the map keeps its id as well. A
    // second creation under the same id replaces the whole record, its turns included.
    AgentID id = e._0.id;
    s_.agents.insert_or_assign(std::move(id), std::move(e._0));
  }

  void operator()(EventTurnRouted&& e) {
    Agent* a = agent(e.agent);
    // The event is dropped when its agent is not in the map, for example after a removal; only seq
    // has moved by then.
    if (!a) return;
    // The agent takes over the routed candidate here, before the decision is moved into the turn
    // record below.
    a->candidate = e.decision.candidate;
    a->harness = a->candidate.harness;
    TurnRecord& t = a->turns.emplace_back();  // built in place: a turn is large
    t.id = std::move(e.turn);
    t.ask = std::move(e.ask);
    t.decision = std::move(e.decision);
    t.retryOf = std::move(e.retryOf);
    // Provisional: EventTurnStarted overwrites it when the turn really starts.
    t.startedAt = at_;
    stamp(*a);
  }

  void operator()(EventTurnStarted&& e) {
    Agent* a = agent(e.agent);
    if (!a) return;
    // The lookup must come before e.turn is moved into `running`. A turn without a record still
    // makes the agent running; only its start time has nowhere to go.
    if (TurnRecord* t = newestTurn(*a, e.turn)) t->startedAt = at_;
    a->running = std::move(e.turn);
    a->activity.reset();  // a wait's line, if it waited
    a->unread = false;
    stamp(*a);
  }

  void operator()(EventSessionBound&& e) {
    Agent* a = agent(e.agent);
    if (!a) return;
    a->sessionRef = std::move(e.ref);
    stamp(*a);
  }

  void operator()(EventCandidateChanged&& e) {
    Agent* a = agent(e.agent);
    if (!a) return;
    // Another tool cannot resume this tool's session.
    if (e.candidate.harness != a->harness) a->sessionRef.reset();
    // The comparison above needs the old harness, so candidate and harness are replaced only after
    // it.
    a->candidate = std::move(e.candidate);
    a->harness = a->candidate.harness;
    stamp(*a);
  }

  void operator()(EventPlanUsage&& e) {
    // The key becomes an owned string before the usage is moved away. A later report for the same
    // provider replaces the earlier one.
    std::string provider(json::rawName(e._0.plan.provider));
    s_.plans.insert_or_assign(std::move(provider), std::move(e._0));
  }

  void operator()(EventQuestionOpened&& e) {
    // The question just opened becomes the agent's current one even when older ones are still
    // open.
    if (Agent* a = agent(e._0.agent)) {
      a->openQuestion = e._0.id;
      stamp(*a);
    }
    QuestionID id = e._0.id;
    s_.questions.insert_or_assign(std::move(id), std::move(e._0));
  }

  void operator()(EventAnswerQueued&& e) {
    // Pending answers are keyed by their question, so a second answer queued for it replaces the
    // first.
    QuestionID id = e._0.answer.question;
    s_.pending.insert_or_assign(std::move(id), std::move(e._0));
  }

  // Queuing left the question in `questions`, so dropping the answer is enough to bring it back
  // into the inbox.
  void operator()(EventAnswerUndone&& e) { s_.pending.erase(e._0); }

  void operator()(EventQuestionClosed&& e) {
    // The queued answer goes even when the question itself is not known.
    s_.pending.erase(e._0);
    auto it = s_.questions.find(e._0);
    if (it == s_.questions.end()) return;
    // The owner is taken out before the erase destroys it. The erase in turn must come before
    // moveOpenQuestionOff, or the closed question could be picked again.
    AgentID owner = std::move(it->second.agent);
    s_.questions.erase(it);
    if (Agent* a = agent(owner)) {
      moveOpenQuestionOff(*a, e._0);
      stamp(*a);
    }
  }

  void operator()(EventTurnEnded&& e) {
    Agent* a = agent(e.agent);
    // finishTurn moves only the outcome out of `e`, so the agent and turn ids can still be read
    // below.
    if (a) finishTurn(*a, e);
    // The ids are collected first, because erasing from the map during a walk over it would
    // invalidate the walk's position. The questions are cleared even when the agent is absent.
    for (const QuestionID& q : permissionQuestionsOf(e.agent, e.turn)) {
      s_.questions.erase(q);
      s_.pending.erase(q);
      if (a) {
        moveOpenQuestionOff(*a, q);
        stamp(*a);
      }
    }
  }

  void operator()(EventAgentSeen&& e) {
    Agent* a = agent(e._0);
    if (!a) return;
    // Being seen counts as a change of the agent, so the new stamp can move it up among the agents
    // of its phase.
    a->unread = false;
    stamp(*a);
  }

  void operator()(EventAgentRemoved&& e) {
    s_.agents.erase(e._0);
    for (auto it = s_.questions.begin(); it != s_.questions.end();) {
      if (it->second.agent == e._0) {
        // The answer is erased while it->first still exists. The question's erase then returns the
        // next position, so the walk never steps from a removed node.
        s_.pending.erase(it->first);
        it = s_.questions.erase(it);
      } else {
        ++it;
      }
    }
  }

  void operator()(EventSettingsChanged&& e) { s_.settings = std::move(e._0); }

  // Nothing of the turn runs on its server any more, whatever its end. A
  // second one for the same turn (a restart between the stop and its
  // bookkeeping) adds nothing.
  void operator()(EventTurnStoppedOnServer&& e) {
    // Either text counts as already said: a card that ends with the stopped text is left as it is
    // when a second report finds the turn gone.
    settledOnServer(e.agent, e.turn, e.found ? EventTurnStoppedOnServer::stopped : EventTurnStoppedOnServer::gone,
                    {EventTurnStoppedOnServer::stopped, EventTurnStoppedOnServer::gone});
  }

  // Only the same reason counts as a repeat here; a different one is added after it. e.why is
  // viewed and not moved, since it is both the text to add and the text to look for.
  void operator()(EventTurnStopGivenUp&& e) { settledOnServer(e.agent, e.turn, e.why, {e.why}); }

  // The turn holds the agent as a running one does, so nothing else of it
  // starts and its card shows it at work, saying why it waits.
  void operator()(EventTurnWaiting&& e) {
    Agent* a = agent(e.agent);
    // Unlike a start, a wait for a turn that the agent has no record of is ignored.
    if (!a || !newestTurn(*a, e.turn)) return;
    a->running = std::move(e.turn);
    a->activity = std::move(e.why);
    a->unread = false;
    stamp(*a);
  }

 private:
  Agent* agent(const AgentID& id) {
    // The pointer leads into the map's own node: it survives inserts and erases of other agents,
    // but not the removal of this one.
    auto it = s_.agents.find(id);
    return it == s_.agents.end() ? nullptr : &it->second;
  }

  void stamp(Agent& a) const { a.updatedAt = at_; }

  // The turn is no longer marked as left running on its server, and its
  // card adds `said` unless it already ends with one of `saidBefore`.
  void settledOnServer(const AgentID& id, const TurnID& turn, std::string_view said,
                       std::initializer_list<std::string_view> saidBefore) {
    Agent* a = agent(id);
    TurnRecord* t = a ? newestTurn(*a, turn) : nullptr;
    // Only a turn with an outcome can be settled, so a report that comes before EventTurnEnded
    // changes nothing.
    if (!t || !t->outcome) return;
    // Cleared before the returns below, so the mark goes even when the card has no note or already
    // says it. In those cases the agent is not stamped.
    t->outcome->leftRunningOn.reset();
    std::string* note = serverNote(t->outcome->status);
    if (!note || std::any_of(saidBefore.begin(), saidBefore.end(),
                             [&](std::string_view before) { return note->ends_with(before); }))
      return;
    // "Connection closed" is followed by a full stop and a space, "Timed out." by a space alone,
    // and an empty note by neither.
    if (!note->empty()) *note += endsSentence(*note) ? " " : ". ";
    *note += said;
    stamp(*a);
  }

  // Called after `q` has left `questions`.
  void moveOpenQuestionOff(Agent& a, const QuestionID& q) const {
    // Closing a question that is not the current one leaves the current one in place. With
    // questions created at 10, 20 and 30 and the last one current, closing it moves the agent to
    // the one from 10.
    if (a.openQuestion == q) a.openQuestion = s_.nextQuestion(a.id);
  }

  void finishTurn(Agent& a, EventTurnEnded& e) const {
    if (a.running == e.turn) a.running.reset();  // a newer running turn stays
    a.activity.reset();
    a.unread = true;
    // A turn without a record still marks the agent unread, but its outcome is dropped.
    if (TurnRecord* t = newestTurn(a, e.turn)) {
      t->endedAt = at_;
      t->outcome = std::move(e.outcome);
    }
    stamp(a);
  }

  // A permission asked during a turn cannot be answered once it has ended.
  std::vector<QuestionID> permissionQuestionsOf(const AgentID& agent, const TurnID& turn) const {
    std::vector<QuestionID> out;
    for (const auto& [id, q] : s_.questions)
      if (endsWithTurn(q, agent, turn)) out.push_back(id);
    return out;
  }

  FleetState& s_;
  double at_;
};

// Names what an event will change, looked up in the state before it is applied.
class ChangeReader {
 public:
  explicit ChangeReader(const FleetState& state) : s_(state) {}

  // The id is listed although the state may not hold the agent yet.
  void operator()(const EventAgentCreated& e) { agent(e._0.id); }
  void operator()(const EventTurnRouted& e) { agent(e.agent); }
  void operator()(const EventTurnStarted& e) { agent(e.agent); }
  void operator()(const EventSessionBound& e) { agent(e.agent); }
  void operator()(const EventCandidateChanged& e) { agent(e.agent); }
  // FleetChange has no place for plans or settings, so their events give an empty change.
  void operator()(const EventPlanUsage&) {}
  void operator()(const EventQuestionOpened& e) {
    question(e._0.id);  // its owner before, when the id is reused
    agent(e._0.agent);
  }
  void operator()(const EventAnswerQueued& e) { question(e._0.answer.question); }
  void operator()(const EventAnswerUndone& e) { question(e._0); }
  void operator()(const EventQuestionClosed& e) { question(e._0); }
  void operator()(const EventTurnEnded& e) {
    agent(e.agent);
    for (const auto& [id, q] : s_.questions)
      if (endsWithTurn(q, e.agent, e.turn)) question(id);
  }
  void operator()(const EventAgentSeen& e) { agent(e._0); }
  void operator()(const EventAgentRemoved& e) {
    agent(e._0);
    for (const auto& [id, q] : s_.questions)
      if (q.agent == e._0) question(id);
  }
  void operator()(const EventSettingsChanged&) {}
  void operator()(const EventTurnStoppedOnServer& e) { agent(e.agent); }
  void operator()(const EventTurnWaiting& e) { agent(e.agent); }
  void operator()(const EventTurnStopGivenUp& e) { agent(e.agent); }

  FleetChange change;

 private:
  void agent(const AgentID& id) {
    // An agent is listed once even when several of its questions are touched.
    if (std::find(change.agents.begin(), change.agents.end(), id) == change.agents.end()) change.agents.push_back(id);
  }
  void question(const QuestionID& id) {
    change.questions.push_back(id);
    // A question that the state does not hold is listed without an owner.
    if (auto it = s_.questions.find(id); it != s_.questions.end()) agent(it->second.agent);
  }

  const FleetState& s_;
};

// An inbox row's id and date, one rule for the items and the entries.
std::string questionRowId(const Question& q) { return "q:" + q.id.rawValue; }
std::string resultRowId(const Agent& a, const TurnRecord& t) { return "r:" + a.id.rawValue + ":" + t.id.rawValue; }
double resultDate(const TurnRecord& t) { return t.endedAt.value_or(t.startedAt); }

// The entry of an agent's unread result, when it has one.
std::optional<InboxEntry> resultEntry(const Agent& a) {
  // Being unread is not enough: an open question or a running turn hides the result. The flag
  // itself stays set, so closing the last question brings the result into the inbox.
  if (!a.unread || a.openQuestion || a.running) return std::nullopt;
  if (const TurnRecord* t = newestFinishedTurn(a)) return InboxEntry{nullptr, &a, t};
  return std::nullopt;
}

}  // namespace

InboxItem InboxItem::question(Question question, Agent agent) {
  return {QuestionCase{std::move(question), std::move(agent)}};
}

InboxItem InboxItem::result(Agent agent, TurnRecord turn) { return {ResultCase{std::move(agent), std::move(turn)}}; }

std::string InboxItem::id() const {
  if (const auto* q = std::get_if<QuestionCase>(&item)) return questionRowId(q->question);
  const auto& r = std::get<ResultCase>(item);
  return resultRowId(r.agent, r.turn);
}

const Agent& InboxItem::agent() const {
  // Both cases call the field `agent`, so one generic visitor serves them. The explicit return
  // type matters: without it the lambda would return a copy, and the reference would dangle.
  return std::visit([](const auto& c) -> const Agent& { return c.agent; }, item);
}

double InboxItem::date() const {
  if (const auto* q = std::get_if<QuestionCase>(&item)) return q->question.createdAt;
  return resultDate(std::get<ResultCase>(item).turn);
}

FleetState FleetState::replaying(std::vector<Envelope> envelopes) {
  FleetState state;
  // The list was taken by value, so each envelope can be emptied into the state.
  for (Envelope& e : envelopes) state.apply(std::move(e));
  return state;
}

void FleetState::apply(Envelope&& envelope) {
  seq = std::max(seq, envelope.seq);
  // The Reducer's overloads take rvalues, hence the move. An event case without an overload does
  // not compile, here or in changeOf.
  std::visit(Reducer(*this, envelope.at), std::move(envelope.event));
}

FleetChange FleetState::changeOf(const Event& event) const {
  // A named object, because the visit returns nothing and the result gathers in its member.
  ChangeReader reader(*this);
  std::visit(reader, event);
  return std::move(reader.change);
}

int64_t FleetState::count(AgentPhase phase) const {
  return std::count_if(agents.begin(), agents.end(), [&](const auto& kv) { return kv.second.phase() == phase; });
}

size_t FleetState::phaseRank(AgentPhase phase) {
  // What wants the user first, idle last.
  constexpr std::array<AgentPhase, kPhases> order = {AgentPhase::needsYou, AgentPhase::working, AgentPhase::failed,
                                                     AgentPhase::done, AgentPhase::idle};
  // The position in the list is the rank, from needsYou at 0 to idle at 4. A phase missing from
  // the list would get 5, one past the last rank.
  return static_cast<size_t>(std::find(order.begin(), order.end(), phase) - order.begin());
}

std::vector<const Agent*> FleetState::sortedAgents() const {
  std::vector<const Agent*> out;
  out.reserve(agents.size());
  for (const auto& [id, a] : agents) out.push_back(&a);
  // The phase outweighs the time: a working agent stamped at 10 comes before a failed one stamped
  // at 50.
  std::stable_sort(out.begin(), out.end(), [](const Agent* x, const Agent* y) {
    size_t rx = phaseRank(x->phase()), ry = phaseRank(y->phase());
    if (rx != ry) return rx < ry;
    return x->updatedAt > y->updatedAt;
  });
  return out;
}

std::string InboxEntry::id() const {
  // The question pointer decides the kind. An entry without one must have its turn set, and the
  // agent is needed either way.
  return question ? questionRowId(*question) : resultRowId(*agent, *turn);
}

double InboxEntry::date() const { return question ? question->createdAt : resultDate(*turn); }

InboxItem InboxEntry::item() const {
  return question ? InboxItem::question(*question, *agent) : InboxItem::result(*agent, *turn);
}

bool InboxEntry::sameAs(const InboxItem& item) const {
  if (question) {
    // An item of the other kind gives a null pointer and so false. The agent, with all its turns,
    // is compared last and only when the rest is equal.
    const auto* c = std::get_if<InboxItem::QuestionCase>(&item.item);
    return c && c->question == *question && c->agent == *agent;
  }
  const auto* c = std::get_if<InboxItem::ResultCase>(&item.item);
  return c && c->turn == *turn && c->agent == *agent;
}

std::vector<InboxEntry> FleetState::inboxEntries() const {
  std::vector<const Question*> waiting;
  for (const auto& [id, q] : questions)
    if (!pending.contains(id)) waiting.push_back(&q);
  // The map is walked in id order and the sort is stable, so questions created at the same time
  // stay in id order, as rank() expects.
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const Question* x, const Question* y) { return x->createdAt < y->createdAt; });
  std::vector<InboxEntry> out;
  for (const Question* q : waiting)
    if (auto a = agents.find(q->agent); a != agents.end()) out.push_back({q, &a->second, nullptr});

  std::vector<InboxEntry> results;
  for (const auto& [id, a] : agents)
    if (auto entry = resultEntry(a)) results.push_back(*entry);
  std::stable_sort(results.begin(), results.end(),
                   [](const InboxEntry& x, const InboxEntry& y) { return x.date() > y.date(); });
  out.insert(out.end(), results.begin(), results.end());
  return out;
}

std::vector<InboxEntry> FleetState::inboxEntriesOf(const AgentID& agent, const std::vector<QuestionID>& asked) const {
  std::vector<InboxEntry> out;
  auto a = agents.find(agent);
  if (a == agents.end()) return out;
  // An id that is closed or belongs to another agent is passed over, but one listed twice gives
  // two entries.
  for (const QuestionID& id : asked) {
    auto q = questions.find(id);
    if (q != questions.end() && q->second.agent == agent && !pending.contains(id))
      out.push_back({&q->second, &a->second, nullptr});
  }
  if (auto entry = resultEntry(a->second)) out.push_back(*entry);
  return out;
}

InboxEntry::Rank InboxEntry::rank() const {
  if (question) return {0, question->createdAt, question->id.rawValue};
  // The minus sign turns newest first into ascending order: dates 200 and 100 become -200 and
  // -100, so 200 sorts first. The agent id is enough to break ties, since an agent has at most one
  // result entry.
  return {1, -date(), agent->id.rawValue};
}

std::vector<InboxItem> FleetState::inbox() const {
  std::vector<InboxItem> out;
  for (const InboxEntry& entry : inboxEntries()) out.push_back(entry.item());
  return out;
}

std::optional<QuestionID> FleetState::nextQuestion(const AgentID& agent) const {
  // The strict comparison keeps the first question in id order when creation times are equal.
  const Question* best = nullptr;
  for (const auto& [id, q] : questions)
    if (q.agent == agent && (!best || q.createdAt < best->createdAt)) best = &q;
  if (!best) return std::nullopt;
  return best->id;
}

void kelvoEncode(json::Value& out, const FleetState& state) { json::writeFields(out, state); }
void kelvoEncodeText(std::string& out, const FleetState& state) { json::writeFieldsText(out, state); }

void kelvoDecode(const json::Value& in, FleetState& state) {
  // Reads into a fresh state and moves it over at the end, so a decode that throws leaves the
  // caller's state as it was.
  FleetState read;
  json::readFields(in, read);
  state = std::move(read);
}

}  // namespace kelvo
