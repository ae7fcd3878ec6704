// Answers, undo and dispatch. An answer is journalled at once and carried
// out only when its undo window ends, by a task kept in `dispatches`; undo
// cancels that task. Whichever of undo and dispatch runs first on the strand
// wins: dispatch takes its task out of the table before anything else, and
// finds nothing to do once the pending answer is gone.
#include <algorithm>
#include <optional>
#include <string>

#include "KelvoCore/brand.h"
#include "KelvoCore/errors.h"
#include "KelvoCore/log.h"
#include "KelvoCore/text.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/fleet_waiting.h"

namespace kelvo {
namespace {

// Settings keep the window within this range; an older journal may not.
constexpr double kLongestUndoWindow = 10;
constexpr double kPlanResetSlack = 30;

ReplyError refused(const char* sentence) { return ReplyError{sentence}; }

template <class C>
bool is(const Choice& choice) {
  return std::holds_alternative<C>(choice);
}

// Only a reply or a send-back carries text, trimmed, none when empty.
std::optional<std::string> keptText(const Answer& answer) {
  if (!is<ChoiceReply>(answer.choice) && !is<ChoiceSendBack>(answer.choice)) return std::nullopt;
  if (!answer.text) return std::nullopt;
  const std::string_view trimmed = text::trimmed(*answer.text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A turn held back by a cap question that the person called off.
TurnOutcome cancelledOutcome(const Agent& agent) {
  return TurnOutcome::said(TurnStatusStopped{}, "Stopped.", agent.candidate.model);
}

// A follow-up the ask road refused: kept as a turn of the agent that failed
// with the refusal's sentence, so the person's reply does not vanish and the
// inbox shows why. The agent keeps its candidate.
void followUpFailed(Fleet& fleet, const AgentID& id, const std::string& text, const std::string& why) {
  const auto found = fleet.state.agents.find(id);
  if (found == fleet.state.agents.end() || found->second.turns.empty()) return;
  const Agent& agent = found->second;
  RouteDecision decision = agent.turns.back().decision;
  decision.candidate = agent.candidate;
  const ModelID model = agent.candidate.model;
  const TurnID turn = TurnID::make();
  Fleet::Change change(fleet);  // never a turn left queued without its end
  fleet.emit(EventTurnRouted{id, turn, text, std::move(decision)});
  fleet.emit(EventTurnEnded{id, turn, TurnOutcome::said(TurnStatusFailed{why}, why, model)});
  if (!change.commitAside()) log::error(Fleet::logCategory, "failed follow-up not saved for agent " + id.rawValue);
}

async::awaitable<void> askFollowUp(Fleet& fleet, AgentID agent, Ask ask) {
  std::string why;
  try {
    const Reply reply = co_await fleet.ask(ask);
    const auto* refused = std::get_if<ReplyError>(&reply);
    if (!refused) co_return;
    why = refused->message;
  } catch (const UserError& e) {
    why = e.sentence();
  } catch (const std::exception&) {
    why = "Your reply could not be sent to the agent.";
  }
  log::error(Fleet::logCategory, "follow-up not asked for agent " + agent.rawValue);
  followUpFailed(fleet, agent, ask.text, why);
}

// The follow-up goes the ordinary ask road. Nobody waits for its reply, so
// a refusal is logged and shown on the agent instead.
void askAgain(Fleet& fleet, const AgentID& agent, std::string prompt) {
  const auto found = fleet.state.agents.find(agent);
  std::optional<std::string> workspace;
  if (found != fleet.state.agents.end()) workspace = found->second.workspace;
  Ask ask{std::move(prompt), std::move(workspace), agent, std::nullopt, AskSource::text, {}};
  // Started once the answer's own events are saved: spawned on the strand
  // it would run at once, inside them.
  fleet.afterCommit([&fleet, agent, ask = std::move(ask)] {
    asio::co_spawn(fleet.serial().strand(), askFollowUp(fleet, agent, ask), asio::detached);
  });
}

// The files the checked turn claimed and did not edit.
std::vector<std::string> missedFiles(const Fleet& fleet, const Question& question) {
  const auto agent = fleet.state.agents.find(question.agent);
  if (!question.turn || agent == fleet.state.agents.end()) return {};
  const auto& turns = agent->second.turns;
  const auto record = std::find_if(turns.rbegin(), turns.rend(), [&](const TurnRecord& t) { return t.id == *question.turn; });
  if (record == turns.rend() || !record->outcome || !record->outcome->witness) return {};
  return record->outcome->witness->missed;
}

void carryOut(Fleet& fleet, const Question& question, const QuestionKindPermission&, const Answer& answer) {
  const bool allow = is<ChoiceAllowOnce>(answer.choice);
  PermissionVerdict verdict{allow, std::nullopt};
  if (!allow) verdict.message = "The user said no in " + std::string(Brand::name) + ".";
  // The tool hears the answer only once its question is closed for good.
  fleet.afterCommit([&fleet, id = question.id, verdict = std::move(verdict)]() mutable {
    fleet_waiting::resumeWaiter(fleet, id, std::move(verdict));
  });
}

void carryOut(Fleet& fleet, const Question& question, const QuestionKindPlanCap& cap, const Answer& answer) {
  const auto agent = fleet.state.agents.find(question.agent);
  if (!question.turn || agent == fleet.state.agents.end()) return;
  const TurnID& turn = *question.turn;
  if (const auto* to = std::get_if<ChoiceSwitchTo>(&answer.choice)) {
    fleet.emit(EventCandidateChanged{question.agent, to->_0, true});
    fleet.start(question.agent, turn);
  } else if (const auto* pay = std::get_if<ChoicePayPerToken>(&answer.choice)) {
    fleet.emit(EventCandidateChanged{question.agent, pay->_0, true});
    fleet.start(question.agent, turn);
  } else if (is<ChoiceWait>(answer.choice)) {
    if (cap.resetsAt) fleet.scheduleWait(question.agent, turn, *cap.resetsAt, kPlanResetSlack);
  } else if (fleet.isQueued(question.agent, turn)) {
    fleet.emit(EventTurnEnded{question.agent, turn, cancelledOutcome(agent->second)});
  }
}

void carryOut(Fleet& fleet, const Question& question, const QuestionKindAgentAsked&, const Answer& answer) {
  if (is<ChoiceReply>(answer.choice) && answer.text)
    askAgain(fleet, question.agent, *answer.text);
  else
    fleet.emit(EventAgentSeen{question.agent});
}

void carryOut(Fleet& fleet, const Question& question, const QuestionKindProofMissed&, const Answer& answer) {
  if (!is<ChoiceSendBack>(answer.choice)) {
    fleet.emit(EventAgentSeen{question.agent});
    return;
  }
  std::string prompt(text::trimmed(answer.text.value_or("")));
  if (prompt.empty()) prompt = Witness::followUp(missedFiles(fleet, question));
  askAgain(fleet, question.agent, std::move(prompt));
}

}  // namespace

Reply Fleet::answer(const Answer& given) {
  const auto question = state.questions.find(given.question);
  if (question == state.questions.end()) return refused("That question is closed.");
  if (state.pending.contains(given.question)) return refused("Already answered.");
  const auto& options = question->second.options;
  if (std::none_of(options.begin(), options.end(), [&](const Option& o) { return o.choice == given.choice; }))
    return refused("That is not one of the choices.");
  Answer answer = given;
  answer.text = keptText(given);
  if (is<ChoiceReply>(answer.choice) && !answer.text) return refused("Type a reply first.");

  const double delay = std::clamp(state.settings.undoSeconds, 0.0, kLongestUndoWindow);
  // An answer the journal did not take is not pending: nothing may carry it out.
  if (!emit(EventAnswerQueued{PendingAnswer{answer, now() + delay}})) return ReplyError{notSaved("answer")};
  dispatchAfter(answer.question, delay);
  return ReplyOk{};
}

void Fleet::dispatchAfter(const QuestionID& id, double delay) {
  dispatches[id] =
      async::Task::start(serial(), fleet_waiting::afterSleep(clock(), delay, [this, id] { dispatch(id); }));
}

Reply Fleet::undo(const QuestionID& question) {
  if (!state.pending.contains(question)) return refused("Too late to undo.");
  const auto task = dispatches.find(question);
  if (task == dispatches.end()) return refused("Too late to undo.");
  // An undo the journal did not take leaves the answer to be carried out.
  if (!emit(EventAnswerUndone{question})) return ReplyError{notSaved("change")};
  task->second.cancel();
  dispatches.erase(task);
  return ReplyOk{};
}

void Fleet::dispatch(const QuestionID& id) {
  dispatches.erase(id);  // the running task itself: not cancelled
  const auto pending = state.pending.find(id);
  if (pending == state.pending.end()) return;
  const Answer answer = pending->second.answer;
  const auto found = state.questions.find(id);
  if (found == state.questions.end()) return;
  const Question question = found->second;
  // Carried out by the daemon on its own: held while the journal refuses it,
  // its steps (the tool hearing a permission answer, a follow-up, a start)
  // waiting until it is written.
  Change change(*this);
  emit(EventQuestionClosed{id, answer});
  std::visit([&](const auto& kind) { carryOut(*this, question, kind, answer); }, question.kind);
  if (change.commitAside()) return;
  // An event that could not even be numbered or encoded: the answer stays
  // queued and is tried again later.
  log::error(logCategory, "answer to question " + id.rawValue + " not carried out");
  dispatchAfter(id, unsavedRetrySeconds);
}

}  // namespace kelvo
