// Start-up recovery. None of the fleet's live tables (running turns,
// suspended permission requests, undo windows, delayed starts) outlive the
// process, so the replayed state may describe work nobody is doing any more.
// Recovery settles it once, in one stretch on the strand without suspending,
// so no request sees a half-settled fleet; only the closing detection run
// suspends.
//
// The replayed state does not say which turns were waiting for a plan's
// reset: that is found in the journal, from the plan-cap questions answered
// "wait" whose turn has not started or ended since, during the replay's own
// pass over it. Reading the file again here would hold up the strand for
// as long as the file takes to read, and doing it off the strand would let
// requests in before recovery settles.
//
// A turn that ran on a server goes on that server's stop list as it is
// ended: the previous daemon's end (a SIGTERM as much as a SIGKILL) told the
// server nothing while the link was down, and its next turn must not run
// beside it. So does every turn the journal holds as given up on whose stop
// never landed: the list's own file may have missed it. The list may also
// lag the journal the other way, by the one write between a stop's end
// being journalled and the list being written: a turn the journal holds as
// settled on its server is not stopped again. Nothing goes to a server
// removed from Settings: its stops are given up, as at the removal.
//
// A network retry is kept in every state it waited in: its delay, or behind
// its server's stops (shown as waiting, as if at work). It is sent 20 s
// after the start, with the words it was going to send, and no sooner even
// if the stops land first.
//
// One turn or answer that cannot be settled (an operation throws) is logged
// and left as it stands; the rest of the fleet is still settled. What the
// journal refuses meanwhile (a full disk) is held and written later, as
// everything the daemon records on its own; changes held when the previous
// daemon ended were never written, so its clients were never shown them,
// and their turns are settled here like any other.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "KelvoCore/log.h"
#include "KelvoDaemon/delayed_starts.h"
#include "KelvoDaemon/fleet.h"

namespace kelvo {
namespace {

// A plan-cap wait ends this long after the plan's reset.
constexpr double kCapSlack = 30;

TurnOutcome interrupted(const Agent& agent, bool started) {
  const std::string text = started ? TurnOutcome::interruptedReason() : TurnOutcome::notStartedReason();
  return TurnOutcome::said(TurnStatusFailed{text}, text, agent.candidate.model);
}

// Runs one step of recovery; a throw is logged and the step skipped.
void settleOne(std::string_view what, const std::string& id, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception&) {
    log::error(Fleet::logCategory, "recovery could not settle " + std::string(what) + " " + id);
  }
}

void closePermissionQuestions(Fleet& fleet) {
  std::vector<QuestionID> asking;
  for (const auto& [id, question] : fleet.state.questions)
    if (question.isPermission()) asking.push_back(id);
  // Their asking processes are gone; a queued answer to them goes with them.
  for (const auto& id : asking) fleet.record(EventQuestionClosed{id, std::nullopt});
}

void dispatchQueuedAnswers(Fleet& fleet) {
  std::vector<QuestionID> queued;
  for (const auto& [id, pending] : fleet.state.pending) queued.push_back(id);
  for (const auto& id : queued) settleOne("answer", id.rawValue, [&] { fleet.dispatch(id); });
}

void settleTurn(Fleet& fleet, const AgentID& id, const TurnRecord& turn, const std::map<TurnID, double>& delayed) {
  if (auto reset = delayed.find(turn.id); reset != delayed.end()) {
    fleet.scheduleWait(id, turn.id, reset->second, kCapSlack);
    return;
  }
  const Agent& agent = fleet.state.agents.at(id);
  // A turn shown waiting for its server's stops holds the agent as a running
  // one does, but its tool never started.
  const bool waiting = agent.running == turn.id && agent.activity.has_value();
  const bool started = agent.running == turn.id && !waiting;
  if (!started) {
    // A retry carries the continuation or its failed turn's own words; one
    // an older daemon journalled is known by its continuation alone.
    // One with its failed turn named is kept even when a later ask of the
    // user's went first and ended well: its card promised it.
    const bool retry = turn.retryOf || turn.ask == Fleet::continuePrompt;
    if (retry && (turn.retryOf || fleet.networkFailuresInARow(id) > 0)) {
      // Still shown waiting for its server, it holds its agent until its start.
      const auto* remote = std::get_if<OriginRemote>(&agent.origin);
      if (waiting && remote) fleet.waitingOnServer[id] = Fleet::ServerWait{turn.id, remote->host};
      const double slack = fleet.networkRetryDelays.empty() ? 0 : fleet.networkRetryDelays.front();
      fleet.scheduleWait(id, turn.id, fleet.now(), slack);
      return;
    }
    if (!waiting && fleet.hasCapQuestion(id, turn.id)) return;
  }
  TurnOutcome outcome = interrupted(agent, started);
  // Its tool may still run on its server, as after a lost connection: the
  // previous daemon's end told the server nothing when the link was down.
  const auto* remote = std::get_if<OriginRemote>(&agent.origin);
  if (remote && started) outcome.leftRunningOn = remote->host;
  fleet.record(EventTurnEnded{id, turn.id, std::move(outcome)});
  if (remote && started) fleet.leftOnServer(remote->host, id, turn.id);
}

// What the list holds that is no longer to be sent: a turn the journal
// holds as settled on its server (its stop landed or was given up), and
// every stop to a removed server (given up below, from its mark).
void dropSettledStops(Fleet& fleet) {
  std::vector<TurnID> settled;
  for (const auto& entry : fleet.leftovers.entries()) {
    if (fleet.removedServers.contains(entry.host)) {
      settled.push_back(entry.turn);
      continue;
    }
    // A removed agent's tool may still run there: its stop still goes.
    const auto agent = fleet.state.agents.find(entry.agent);
    if (agent == fleet.state.agents.end()) continue;
    for (const auto& turn : agent->second.turns)
      if (turn.id == entry.turn && turn.outcome && !turn.outcome->leftRunningOn) settled.push_back(entry.turn);
  }
  for (const auto& turn : settled) fleet.leftovers.remove(turn);
}

// A turn the journal holds as given up on, whose stop never landed, goes
// back on its server's stop list: the list's file may have missed it (the
// disk refused it and the daemon was killed before it could write it).
void relistGivenUp(Fleet& fleet) {
  std::vector<std::pair<ServerLeftovers::Entry, double>> given;
  for (const auto& [id, agent] : fleet.state.agents)
    for (const auto& turn : agent.turns)
      if (turn.outcome && turn.outcome->leftRunningOn)
        given.push_back({{*turn.outcome->leftRunningOn, id, turn.id}, turn.endedAt.value_or(fleet.now())});
  for (const auto& [entry, since] : given)
    if (!fleet.leftovers.holds(entry.turn)) fleet.leftOnServer(entry.host, entry.agent, entry.turn, since);
}

void settleTurns(Fleet& fleet, const std::map<TurnID, double>& delayed) {
  std::vector<std::pair<AgentID, TurnRecord>> unfinished;
  for (const auto& [id, agent] : fleet.state.agents)
    for (const auto& turn : agent.turns)
      if (!turn.outcome) unfinished.emplace_back(id, turn);
  // Not a structured binding: clang 14 cannot capture one in the lambda.
  // An agent whose start is reading its key (an answer dispatched above
  // started it) is starting, not interrupted.
  for (const auto& item : unfinished)
    settleOne("turn", item.second.id.rawValue, [&] {
      if (fleet.state.agents.contains(item.first) && !fleet.readingKeys.contains(item.first))
        settleTurn(fleet, item.first, item.second, delayed);
    });
}

}  // namespace

std::map<TurnID, double> Fleet::delayedStarts(const std::filesystem::path& journal) {
  DelayedStartWalk walk;
  Journal::read(journal, [&](Envelope&& envelope) { walk.see(envelope.event); });
  return walk.take();
}

async::awaitable<void> Fleet::recover() {
  const auto delayed = std::exchange(delayedAtStart, {});
  closePermissionQuestions(*this);
  // Turns are settled before queued answers are carried out: an answer
  // starts or delays the turn its question held back, and settling after it
  // would end that turn as interrupted while it runs or waits.
  dropSettledStops(*this);
  relistGivenUp(*this);
  settleTurns(*this, delayed);
  dispatchQueuedAnswers(*this);
  tryAllLeftovers();
  co_await refreshHarnesses();
}

}  // namespace kelvo
