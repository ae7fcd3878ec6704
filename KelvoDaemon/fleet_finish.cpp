// Turn finish: the one place where a running turn becomes a journalled
// result. In one pass on the strand, without suspending, it lets go of what
// the turn held (its process, progress and every permission request still
// waiting), journals the outcome, updates the learned model, moves a
// per-token agent back to its routed candidate, opens at most one follow-up
// and starts the agent's next queued turn. Journal order: turnEnded, then
// candidateChanged, then the follow-up's events, then the next start's.
//
// What the finish takes from the final text (redaction, the claimed-file
// check, the question back) is read before that pass: a few megabytes of
// answer cost tens of milliseconds to read, so a long one is read on a
// thread of its own while the strand, the daemon's event thread, serves the
// other agents and clients; the text is redacted once, and the outcome and
// the question quoting it share that redaction.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/brand.h"
#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "KelvoCore/witness.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/fleet_waiting.h"
#include "KelvoDaemon/turn_groups.h"

namespace kelvo {
namespace {

// How a question the agent asks back opens, lower case.
constexpr std::array<std::string_view, 9> kAskingOpenings = {
    "do you want", "want me to",     "should i ",       "shall i ",         "would you like",
    "which would you", "do you prefer", "can you tell me", "could you tell me"};

bool billsPerToken(const Agent& agent) { return std::holds_alternative<BillingAPIKey>(agent.candidate.billing); }

// A turn the stall watch stopped is reported as the stall it was.
TurnStatus stallConverted(Fleet& fleet, const TurnID& turn, const TurnStatus& status) {
  const bool wasStalled = fleet.stalled.erase(turn) > 0;
  if (!wasStalled || !std::holds_alternative<TurnStatusStopped>(status)) return status;
  const auto minutes = static_cast<int64_t>(fleet.stallSeconds / 60);
  return TurnStatusFailed{"No output for " + std::to_string(minutes) + " minutes and nothing running, so " +
                          std::string(Brand::name) +
                          " stopped it. Press O in the Inbox to open its folder and check where it got to."};
}

Fleet::Progress takeProgress(Fleet& fleet, const TurnID& turn) {
  const auto found = fleet.progress.find(turn);
  if (found == fleet.progress.end()) return Fleet::Progress{"", {}, fleet.now(), fleet.now()};
  Fleet::Progress taken = std::move(found->second);
  fleet.progress.erase(found);
  return taken;
}

// Every request of the turn still waiting gets its refusal now; an answer
// still inside its undo window is not carried out. Waiters are found by
// their own turn, so one whose question already left the state (its agent
// stopped or removed) is released as well.
void releaseWaiters(Fleet& fleet, const TurnID& turn) {
  std::vector<QuestionID> ours;
  for (const auto& [question, waiter] : fleet.waiters)
    if (waiter.turn == turn) ours.push_back(question);
  for (const QuestionID& question : ours) {
    if (auto task = fleet.dispatches.find(question); task != fleet.dispatches.end()) {
      task->second.cancel();
      fleet.dispatches.erase(task);
    }
    fleet_waiting::resumeWaiter(fleet, question, PermissionVerdict{false, "The turn ended."});
  }
}

TurnOutcome outcomeOf(const Fleet& fleet, const Agent& agent, const Finish& finish, TurnStatus status,
                      Fleet::FinalText& read, const Fleet::Progress& progress) {
  TurnOutcome outcome;
  outcome.status = std::move(status);
  // The summary is copied only when the question back quotes it too: a
  // long answer's copy costs the event thread milliseconds.
  if (isSuccess(outcome.status) && read.asksBack)
    outcome.summary = read.summary;
  else
    outcome.summary = std::move(read.summary);
  outcome.model = finish.model.value_or(agent.candidate.model);
  outcome.usage = finish.usage;
  outcome.durationMs = finish.durationMs.value_or(static_cast<int64_t>((fleet.now() - progress.started) * 1000));
  outcome.filesChanged = progress.files;
  outcome.permissionDenials = finish.permissionDenials;
  outcome.reportedCostUSD = finish.reportedCostUSD;
  if (isSuccess(outcome.status)) outcome.witness = std::move(read.witness);
  return outcome;
}

void learn(Fleet& fleet, const Agent& agent, const TurnRecord& record, const TurnStatus& status) {
  const bool succeeded = isSuccess(status);
  if (!fleet.state.settings.learnedRouting) return;
  if (!succeeded && !std::holds_alternative<TurnStatusFailed>(status)) return;
  fleet.learned.recordOutcome(record.decision.triage.kind, agent.workspace, agent.candidate.tier(), succeeded);
}

bool othersQueued(const Agent& agent, const TurnRecord& record) {
  return std::any_of(agent.turns.begin(), agent.turns.end(),
                     [&](const TurnRecord& t) { return t.id != record.id && !t.outcome; });
}

// Seconds until the retry of a turn that failed on the network, read
// before its end is journalled; none when it is not retried. A server turn
// cut off by a lost link is one: its retry waits for the old tool's stop
// there, as every start on that server does.
std::optional<double> retryDelay(const Fleet& fleet, const Agent& agent, const TurnRecord& record,
                                 const TurnStatus& status) {
  const auto* failed = std::get_if<TurnStatusFailed>(&status);
  if (!failed || !Fleet::isNetworkFailure(failed->reason) || billsPerToken(agent) || othersQueued(agent, record))
    return std::nullopt;
  // This failure is not in the state yet, and counts.
  const size_t inARow = static_cast<size_t>(fleet.networkFailuresInARow(agent.id)) + 1;
  if (inARow > fleet.networkRetryDelays.size()) return std::nullopt;
  return fleet.networkRetryDelays[inARow - 1];
}

// A turn cut off by a lost link: its card says it goes on once its tool
// there is stopped, before the stop's own sentence joins it.
void sayContinued(TurnStatus& status) {
  auto* failed = std::get_if<TurnStatusFailed>(&status);
  if (!failed) return;
  std::string& reason = failed->reason;
  const bool ended = reason.ends_with('.') || reason.ends_with('!') || reason.ends_with('?') || reason.ends_with("…");
  if (!reason.empty()) reason += ended ? " " : ". ";
  reason += std::string(Brand::name) + " will continue it once it is stopped on the server.";
}

// The retry of a turn that failed on the network, after `delay` seconds.
// A server turn whose ssh never connected never reached its tool, so its
// retry carries that turn's ask, not the continuation: a reply sent while
// the server refused still reaches it. Any other tool read its ask as it
// started, so it is continued: asked again, it would do the work twice.
void retryLater(Fleet& fleet, const Agent& agent, const TurnRecord& record, double delay, bool neverConnected) {
  const TurnID retry = TurnID::make();
  fleet.emit(EventTurnRouted{agent.id, retry, neverConnected ? record.ask : std::string(Fleet::continuePrompt),
                             record.decision, record.id});
  fleet.scheduleWait(agent.id, retry, fleet.now() + delay, 0);
}

void openQuestion(Fleet& fleet, const Agent& agent, const TurnRecord& record, QuestionKind kind,
                  UntrustedText detail, std::vector<Choice> choices) {
  fleet.emit(EventQuestionOpened{Question(QuestionID::make(), agent.id, record.id, std::move(kind), std::move(detail),
                                          choices, true, fleet.now())});
}

// What the follow-up reads of the outcome, kept when the outcome itself
// moves into its event.
struct Ended {
  TurnStatus status;
  std::optional<Witness> witness;
  bool neverConnected = false;  // its ask never reached the tool
  std::optional<double> retryIn;
};

void followUp(Fleet& fleet, const Agent& agent, const TurnRecord& record, const Ended& outcome,
              Fleet::FinalText& read) {
  if (const auto* capped = std::get_if<TurnStatusCapped>(&outcome.status)) {
    fleet.capped(agent.id, record, capped->plan, capped->resetsAt);
    return;
  }
  if (othersQueued(agent, record)) return;
  if (outcome.retryIn) {
    retryLater(fleet, agent, record, *outcome.retryIn, outcome.neverConnected);
    return;
  }
  if (outcome.witness && outcome.witness->verdict == WitnessVerdict::missed && !Witness::isFollowUp(record.ask)) {
    openQuestion(fleet, agent, record, QuestionKindProofMissed{}, std::move(read.missedDetail).value(),
                 {ChoiceMarkDone{}, ChoiceSendBack{}});
    return;
  }
  // The question quotes the whole text: the summary, redacted once.
  if (isSuccess(outcome.status) && read.asksBack)
    openQuestion(fleet, agent, record, QuestionKindAgentAsked{}, std::move(read.summary),
                 {ChoiceReply{}, ChoiceMarkDone{}});
}

// Sentences end at ".", "!" or "?" (kept) and at line breaks (dropped).
std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  auto close = [&] {
    const std::string_view trimmed = text::trimmedOf(current, " \t");
    if (!trimmed.empty()) out.push_back(text::lowercased(trimmed));
    current.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const size_t begin = i;
    const char32_t c = text::nextScalar(text, i);
    if (text::isLineBreak(c)) {
      close();
      continue;
    }
    current.append(text.substr(begin, i - begin));
    if (c == U'.' || c == U'!' || c == U'?') close();
  }
  close();
  return out;
}

bool lastLineAsks(std::string_view text) {
  std::string_view last;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (const auto line = text::trimmedOf(text.substr(start, end - start), " \t"); !line.empty()) last = line;
    start = end + 1;
  }
  return text::trimmedOf(last, "*_`) ").ends_with('?');
}

}  // namespace

Fleet::FinalText Fleet::readFinalText(std::string text, std::string ask, std::vector<std::string> files, bool succeeded,
                                      bool filesKnown) {
  FinalText read;
  read.summary = UntrustedText(text);
  if (succeeded) {
    read.witness = Witness::check(ask, text, files);
    // When the output cannot tell every file the turn changed, a named file
    // missing from those it told is no fact: the check then says nothing.
    if (!filesKnown && read.witness->verdict == WitnessVerdict::missed) read.witness = Witness{};
    if (read.witness->verdict == WitnessVerdict::missed && !Witness::isFollowUp(ask)) {
      std::string detail = Witness::fact(read.witness->missed);
      if (const std::string_view said = text::trimmed(text); !said.empty()) detail += "\n\n" + std::string(said);
      read.missedDetail = UntrustedText(detail);
    }
    read.asksBack = asksBack(text);
  }
  read.text = std::move(text);
  read.ask = std::move(ask);
  read.files = std::move(files);
  read.filesKnown = filesKnown;
  return read;
}

void Fleet::finish(const AgentID& agent, const TurnID& turn, const Finish& finish, std::optional<FinalText> read) {
  // One write for all its events; a long answer's is written off the strand.
  Change change(*this);
  TurnStatus status = stallConverted(*this, turn, finish.status);
  // Stopped on its server, its tool may have ended there before its ssh:
  // whatever the runner made of that end, the user stopped it.
  const bool stoppedOnServer = stoppingOnServer.erase(turn) > 0;
  if (stoppedOnServer && !isSuccess(status)) status = TurnStatusStopped{};
  auto settled = settledBeforeTheEnd.extract(turn);
  running.erase(turn);
  TurnGroups::forget(TurnGroups::folder(paths.root), turn.rawValue);
  const Progress progress = takeProgress(*this, turn);
  releaseWaiters(*this, turn);

  const auto found = state.agents.find(agent);
  if (found == state.agents.end()) return;
  const Agent before = found->second;  // as it was before turnEnded
  const auto record = std::find_if(before.turns.begin(), before.turns.end(), [&](const TurnRecord& t) { return t.id == turn; });
  if (record == before.turns.end()) return;

  // Without a read, the text is the finish's, else the latest the turn reported.
  if (!read || read->ask != record->ask || read->files != progress.files || read->filesKnown != finish.filesKnown) {
    std::string text = read ? std::move(read->text) : finish.text.empty() ? progress.text : finish.text;
    read = readFinalText(std::move(text), record->ask, progress.files, isSuccess(status), finish.filesKnown);
  }
  TurnOutcome outcome = outcomeOf(*this, before, finish, std::move(status), *read, progress);
  const Ended ended{outcome.status, outcome.witness, finish.neverConnected,
                    retryDelay(*this, before, *record, outcome.status)};
  const auto* remote = std::get_if<OriginRemote>(&before.origin);
  // ssh's end after the user's stop is no lost link: that stop is listed.
  const bool lost = remote && finish.linkLost && !stoppedOnServer;
  if (remote && (lost || leftovers.holds(turn))) outcome.leftRunningOn = remote->host;
  if (lost && ended.retryIn) sayContinued(outcome.status);
  emit(EventTurnEnded{agent, turn, std::move(outcome)});
  if (!settled.empty()) emit(std::move(settled.mapped()));
  if (lost) leftOnServer(remote->host, agent, turn);
  learn(*this, before, *record, ended.status);
  if (billsPerToken(before)) emit(EventCandidateChanged{agent, record->decision.candidate, false});
  followUp(*this, before, *record, ended, *read);
  startNext(agent);
  change.commitAside();
}

namespace {

// The finish's calls out of finishReadingAside: g++ 12 destroys a class
// temporary made in a coroutine's body twice, here the optional read.
void finishWith(Fleet& fleet, const AgentID& agent, const TurnID& turn, const Finish& finish,
                Fleet::FinalText* read) {
  if (read)
    fleet.finish(agent, turn, finish, std::move(*read));
  else
    fleet.finish(agent, turn, finish);
}

}  // namespace

async::awaitable<void> Fleet::finishReadingAside(AgentID agent, TurnID turn, Finish finish) {
  const auto live = progress.find(turn);
  const auto found = state.agents.find(agent);
  const TurnRecord* record = nullptr;
  if (found != state.agents.end())
    for (const TurnRecord& t : found->second.turns)
      if (t.id == turn) record = &t;
  std::string* text = &finish.text;
  if (finish.text.empty() && live != progress.end()) text = &live->second.text;
  if (live == progress.end() || record == nullptr || text->size() <= kFinalTextOnStrand) {
    finishWith(*this, agent, turn, finish, nullptr);
    co_return;
  }
  live->second.lastSignal = now();
  // The text moves to the reading and comes back in it; nothing else of the
  // turn is read meanwhile, as its next signal waits for this finish.
  auto job = [text = std::move(*text), ask = record->ask, files = live->second.files,
              succeeded = isSuccess(finish.status), known = finish.filesKnown]() mutable {
    return readFinalText(std::move(text), std::move(ask), std::move(files), succeeded, known);
  };
  auto reading = async::handOff<FinalText>(std::move(job), offload);
  FinalText read = co_await std::move(reading);
  finishWith(*this, agent, turn, finish, &read);
}

bool Fleet::asksBack(const std::string& text) {
  if (lastLineAsks(text)) return true;
  const std::vector<std::string> all = sentences(text);
  if (all.size() < 2) return false;
  const std::string& asking = all[all.size() - 2];
  if (!asking.ends_with('?')) return false;
  return std::any_of(kAskingOpenings.begin(), kAskingOpenings.end(),
                     [&](std::string_view opening) { return asking.starts_with(opening); });
}

}  // namespace kelvo
