// Requests that act on one agent directly: the user's choice of candidate,
// stopping, removal, and adopting a session found on disk. None of them
// suspends. An override leaves a running turn on the candidate it started
// with; a stop of a running turn only starts its stop ladder and leaves the
// rest to the turn's finish.
//
// An adopted session's reference and folder come from files other programs
// wrote, and the reference later reaches a tool's command line (a server's
// even crosses a shell): both are checked here, before an agent exists, so
// a bad one is refused with a sentence rather than at every later turn.
#include <algorithm>
#include <variant>

#include "KelvoCore/model_catalog.h"
#include "agents/session_ref.h"
#include "KelvoDaemon/fleet.h"

namespace kelvo {
namespace {

constexpr std::string_view kNoSuchAgent = "No such agent.";
constexpr std::string_view kStopped = "Stopped.";
constexpr size_t kTitleLength = 60;

std::string named(Harness harness, std::string_view rest) {
  return std::string(displayName(harness)) + std::string(rest);
}

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// This computer's first status of the harness that can run it, or null.
const HarnessStatus* usableStatus(const Fleet& fleet, Harness harness) {
  for (const auto& status : fleet.harnesses)
    if (status.harness == harness && Router::usable(status, fleet.state.settings)) return &status;
  return nullptr;
}

// Why the candidate cannot be chosen, or none.
std::optional<std::string> overrideRefusal(const Fleet& fleet, const Candidate& candidate) {
  if (candidate.harness == Harness::claudeCode) {
    const ModelSpec* spec = ModelCatalog::spec(candidate.model);
    if (!spec || spec->provider != Provider::anthropic) return "Claude Code runs Claude models only.";
  }
  if (const auto* key = std::get_if<BillingAPIKey>(&candidate.billing)) {
    if (!contains(fleet.state.settings.apiKeyProviders, key->_0))
      return "No " + std::string(displayName(key->_0)) + " API key is saved.";
    // A provider's key pays for its own models only.
    if (const ModelSpec* spec = ModelCatalog::spec(candidate.model); spec && spec->provider != key->_0)
      return "The " + std::string(displayName(key->_0)) + " API key does not pay for " + spec->displayName + ".";
  }
  // This computer's tools decide for every agent, a server's too.
  if (!usableStatus(fleet, candidate.harness) || contains(fleet.state.settings.disabledHarnesses, candidate.harness))
    return named(candidate.harness, " is not available.");
  return std::nullopt;
}

TurnOutcome stoppedOutcome(const Agent& agent) {
  return TurnOutcome::said(TurnStatusStopped{}, kStopped, agent.candidate.model);
}

// With nothing running, a stop settles what the agent still has pending: its
// open question (a queued answer is dropped) and every unfinished turn,
// delayed starts included, in the agent's turn order.
void endPending(Fleet& fleet, const AgentID& id) {
  const Agent& agent = fleet.state.agents.at(id);
  // Delayed work is called off only once the stop is saved; until then it
  // is still what the journal says.
  if (const auto question = agent.openQuestion) {
    fleet.afterCommit([&fleet, question = *question] {
      if (auto it = fleet.dispatches.find(question); it != fleet.dispatches.end()) {
        it->second.cancel();
        fleet.dispatches.erase(it);
      }
    });
    fleet.emit(EventQuestionClosed{*question, std::nullopt});
  }
  std::vector<TurnID> unfinished;
  for (const auto& turn : fleet.state.agents.at(id).turns)
    if (!turn.outcome) unfinished.push_back(turn.id);
  for (const auto& turn : unfinished) {
    fleet.afterCommit([&fleet, turn] {
      if (auto it = fleet.waits.find(turn); it != fleet.waits.end()) {
        it->second.cancel();
        fleet.waits.erase(it);
      }
    });
    fleet.emit(EventTurnEnded{id, turn, stoppedOutcome(fleet.state.agents.at(id))});
  }
}

// Once an agent is gone, its delayed starts and queued answers have nothing
// left to act on. Found while the agent is still in the state; called off
// once its removal is saved.
void dropDelayedWork(Fleet& fleet, const AgentID& id) {
  std::vector<TurnID> turns;
  std::vector<QuestionID> questions;
  if (auto agent = fleet.state.agents.find(id); agent != fleet.state.agents.end())
    for (const auto& turn : agent->second.turns) turns.push_back(turn.id);
  for (const auto& [qid, question] : fleet.state.questions)
    if (question.agent == id) questions.push_back(qid);
  fleet.afterCommit([&fleet, turns = std::move(turns), questions = std::move(questions)] {
    for (const auto& turn : turns)
      if (auto it = fleet.waits.find(turn); it != fleet.waits.end()) {
        it->second.cancel();
        fleet.waits.erase(it);
      }
    for (const auto& question : questions)
      if (auto it = fleet.dispatches.find(question); it != fleet.dispatches.end()) {
        it->second.cancel();
        fleet.dispatches.erase(it);
      }
  });
}

// The session's own model when the catalog knows it, else the harness's
// first standard model.
std::optional<ModelID> adoptedModel(const DiscoveredSession& session) {
  if (session.model && ModelCatalog::spec(*session.model)) return session.model;
  for (const ModelSpec* spec : ModelCatalog::models(session.harness))
    if (spec->tier == Tier::standard) return spec->id;
  return std::nullopt;
}

// A session folder becomes the tool's working directory: it must be a full
// path on one line.
bool isFullPath(const std::string& path) {
  return path.starts_with('/') && std::none_of(path.begin(), path.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

std::optional<AgentID> agentOfSession(const FleetState& state, const std::string& ref) {
  for (const auto& [id, agent] : state.agents)
    if (agent.sessionRef == ref) return id;
  return std::nullopt;
}

}  // namespace

Reply Fleet::override(const AgentID& id, const Candidate& candidate) {
  const auto it = state.agents.find(id);
  if (it == state.agents.end()) return ReplyError{std::string(kNoSuchAgent)};
  if (auto refusal = overrideRefusal(*this, candidate)) return ReplyError{std::move(*refusal)};
  // Read before the event changes the agent; learned only once it is saved.
  const Agent& agent = it->second;
  const bool learns = !agent.turns.empty() && state.settings.learnedRouting;
  const auto kind = learns ? agent.turns.back().decision.triage.kind : TaskKind{};
  const std::string workspace = agent.workspace;
  const Tier from = agent.candidate.tier();
  if (!emit(EventCandidateChanged{id, candidate, true})) return ReplyError{notSaved("change")};
  if (learns) learned.recordOverride(kind, workspace, from, candidate.tier());
  return ReplyOk{};
}

Reply Fleet::stop(const AgentID& id) {
  const auto it = state.agents.find(id);
  if (it == state.agents.end()) return ReplyError{std::string(kNoSuchAgent)};
  Change change(*this);
  if (const auto turn = runningTurn(id))
    if (auto run = running.find(*turn); run != running.end()) {
      // Its finish, with status stopped, arrives later and starts the next queued turn.
      if (const auto* remote = std::get_if<OriginRemote>(&it->second.origin))
        afterCommit([this, host = remote->host, id, turn = *turn] { stopOnServer(host, id, turn); });
      else
        afterCommit([run = run->second] { run->stop(); });
    }
  if (!runningTurn(id)) {
    endServerWait(id);
    endPending(*this, id);
  }
  if (!change.commit()) return ReplyError{notSaved("change")};
  return ReplyOk{};
}

Reply Fleet::remove(const AgentID& id) {
  if (!state.agents.contains(id)) return ReplyError{std::string(kNoSuchAgent)};
  Change change(*this);
  dropDelayedWork(*this, id);
  stop(id);
  emit(EventAgentRemoved{id});
  if (!change.commit()) return ReplyError{notSaved("change")};
  return ReplyOk{};
}

Reply Fleet::adopt(const DiscoveredSession& session) {
  if (!SessionRef::isSafe(session.ref))
    return ReplyError{named(session.harness, " cannot continue that session: its reference is not a safe one.")};
  if (!isFullPath(session.workspace)) return ReplyError{"That session's folder is not a full path."};
  if (auto known = agentOfSession(state, session.ref)) return ReplyAgent{*known};
  const HarnessStatus* status = usableStatus(*this, session.harness);
  if (!status || !status->billing) return ReplyError{named(session.harness, " is not signed in.")};
  const auto model = adoptedModel(session);
  if (!model) return ReplyError{"No known model for " + named(session.harness, ".")};

  Agent agent(AgentID::make(), session.title.shortened(kTitleLength),
              Candidate{session.harness, *model, Effort::medium, *status->billing}, session.workspace,
              OriginDiscovered{session.file}, now());
  // Its first turn resumes the session rather than starting a new one.
  agent.sessionRef = session.ref;
  const AgentID id = agent.id;
  if (!emit(EventAgentCreated{std::move(agent)})) return ReplyError{notSaved("change")};
  return ReplyAgent{id};
}

}  // namespace kelvo
