// Turn start, agent signals and the stall watch.
//
// A queued turn becomes a running process here: the request is built from
// the agent's record, handed to the first backend that accepts the agent,
// and two tasks follow it on the fleet's strand: one feeds its signals into
// `signal`, the other (local turns only) watches for a long silence. Neither
// is kept or cancelled: the first ends with the turn's stream, the second
// when the turn is no longer running.
//
// A turn billed to an API key first reads its key from the keyring, which
// answers over D-Bus and may take seconds; the read runs off the strand
// and the start goes on when the key is back, unless the turn was settled
// meanwhile. Until then the agent starts nothing else.
//
// A start that fails ends the turn at once as failed and nothing else
// follows; the user reads why in the outcome. Error texts from backends may
// quote a tool's output, so they are redacted and cut before they are kept.
#include "KelvoDaemon/fleet.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "KelvoCore/brand.h"
#include "KelvoCore/json.h"
#include "KelvoCore/log.h"
#include "KelvoCore/process_tree.h"
#include "KelvoCore/secrets.h"
#include "KelvoCore/untrusted_text.h"
#include "KelvoDaemon/turn_groups.h"

namespace kelvo {

namespace {

constexpr size_t kFailureLength = 160;

TurnRecord* findTurn(Agent& agent, const TurnID& turn) {
  for (auto& t : agent.turns)
    if (t.id == turn) return &t;
  return nullptr;
}

bool waitsForPermission(const FleetState& state, const Agent& agent) {
  if (!agent.openQuestion) return false;
  auto it = state.questions.find(*agent.openQuestion);
  return it != state.questions.end() && it->second.isPermission();
}

// A retry without a session to resume starts over with the latest real ask.
std::string promptFor(const Agent& agent, const TurnRecord& turn) {
  if (turn.ask != Fleet::continuePrompt || agent.sessionRef) return turn.ask;
  for (auto it = agent.turns.rbegin(); it != agent.turns.rend(); ++it)
    if (it->id != turn.id && it->ask != Fleet::continuePrompt) return it->ask;
  return turn.ask;
}

// The provider whose key must be read before the turn can start, if any.
std::optional<Provider> keyToRead(const Candidate& candidate, bool remote, const std::optional<Fleet::SavedKey>& read) {
  const auto* billing = std::get_if<BillingAPIKey>(&candidate.billing);
  if (!billing || remote || (read && read->provider == billing->_0)) return std::nullopt;
  return billing->_0;
}

// The key a per-token turn is billed to; throws the sentence when it cannot
// be. A keyring that did not answer is said as such: the key may well be
// saved, and only a keyring that answered can say it is not.
std::optional<std::string> apiKeyFor(const Candidate& candidate, bool remote, std::optional<Fleet::SavedKey> read) {
  const auto* billing = std::get_if<BillingAPIKey>(&candidate.billing);
  if (!billing) return std::nullopt;
  if (remote) throw UserError("API keys stay on this computer. A server runs on its own sign-in.");
  const std::string name(displayName(billing->_0));
  Secrets::Reading reading = read ? std::move(read->reading) : Secrets::Reading{std::nullopt, false};
  if (!reading.reached)
    throw UserError("The keyring did not give the " + name +
                    " API key: it is locked or not running. Unlock it, then ask again.");
  if (!reading.key) throw UserError("No " + name + " API key is saved in " + std::string(Brand::name) + ".");
  return std::move(reading.key);
}

// The tool starts in the task folder. Checked first, since a spawn into a
// missing folder fails with a message that blames the tool.
void requireFolder(const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    throw UserError("The task folder " + folder + " is missing. Put it back, or ask again to start in a new folder.");
}

bool samePlanUsage(const PlanUsage& a, const PlanUsage& b) {
  return a.windows == b.windows && a.overage == b.overage && a.limited == b.limited;
}

// By-value parameters, so the coroutine frame owns them. A read that
// failed counts as a keyring that did not answer: the start then ends with
// the sentence saying so.
async::awaitable<void> startWithKey(Fleet& fleet, AgentID agent, TurnID turn, Provider provider,
                                    async::awaitable<Secrets::Reading> reading) {
  Secrets::Reading said{std::nullopt, false};
  try {
    said = co_await std::move(reading);
  } catch (const std::exception&) {
    log::error(Fleet::logCategory, "keyring read failed for turn " + turn.rawValue);
  }
  fleet.readingKeys.erase(agent);
  if (fleet.isQueued(agent, turn))
    fleet.start(agent, turn, Fleet::SavedKey{provider, std::move(said)});
  else
    fleet.startNext(agent);  // this turn was stopped meanwhile; a later one may be queued
}

void readKeyThenStart(Fleet& fleet, const AgentID& agent, const TurnID& turn, Provider provider) {
  fleet.readingKeys.insert(agent);
  auto reading =
      fleet.keyring.run<Secrets::Reading>([read = fleet.readKey, provider] { return read(provider); }, fleet.offload);
  asio::co_spawn(fleet.serial().strand(), startWithKey(fleet, agent, turn, provider, std::move(reading)),
                 asio::detached);
}

async::awaitable<void> feedSignals(Fleet& fleet, std::shared_ptr<RunningTurn> run, AgentID agent, TurnID turn) {
  for (;;) {
    auto next = co_await run->next();
    if (!next) break;
    // One signal's failure must not strand the rest of the stream.
    try {
      if (auto* done = std::get_if<agent_signal::Finished>(&*next)) {
        Finish finish = std::move(done->_0);
        auto finishing = fleet.finishReadingAside(agent, turn, std::move(finish));
        co_await std::move(finishing);
      } else {
        fleet.signal(agent, turn, std::move(*next));
      }
    } catch (const std::exception&) {
      log::error(Fleet::logCategory, "signal not handled for turn " + turn.rawValue);
    }
  }
}

// What a turn's tool is started with, once its start is journalled.
struct Launch {
  AgentID agent;
  TurnID turn;
  TurnRequest request;
  LaunchEnvironment env;
  std::shared_ptr<AgentFleetBackend> backend;
  std::filesystem::path notes;
  TurnGroups::Mark mark;
  Candidate candidate;
  bool watched = true;
};

void launchTurn(Fleet& fleet, const Launch& launch) {
  // The change that started it may have ended the turn or removed its agent
  // after the start: nothing is run for it then.
  const auto agent = fleet.state.agents.find(launch.agent);
  const TurnRecord* record = agent == fleet.state.agents.end() ? nullptr : findTurn(agent->second, launch.turn);
  if (!record || record->outcome) {
    TurnGroups::forget(launch.notes, launch.turn.rawValue);
    return;
  }
  std::shared_ptr<RunningTurn> run;
  try {
    run = launch.backend->start(fleet.serial().strand().get_inner_executor(), launch.request, launch.env);
  } catch (const std::exception& e) {
    TurnGroups::forget(launch.notes, launch.turn.rawValue);
    log::info(Fleet::logCategory, "start failed for turn " + launch.turn.rawValue);
    fleet.failStart(launch.agent, launch.turn, launch.candidate,
                    UserError(UntrustedText(e.what()).shortened(kFailureLength)).sentence());
    return;
  }
  fleet.running[launch.turn] = run;
  TurnGroups::started(launch.notes, launch.turn.rawValue, launch.mark, run->pid());
  fleet.progress[launch.turn] = Fleet::Progress{{}, {}, fleet.now(), fleet.now()};
  // Neither task is kept: each ends by itself.
  const AgentID id = launch.agent;
  const TurnID turn = launch.turn;
  async::Task::start(fleet.serial(), [&fleet, run, id, turn] { return feedSignals(fleet, run, id, turn); });
  if (launch.watched) async::Task::start(fleet.serial(), [&fleet, id, turn] { return fleet.watchStall(id, turn); });
}

// The turn's own approval bridge: Claude Code keeps it as a child for the
// whole session, so it says nothing about work going on.
bool isBridge(int32_t pid, const std::filesystem::path& bridge) {
  const auto args = ProcessTree::arguments(pid);
  if (args.size() < 2 || args[1] != "mcp-approve") return false;
  const auto exe = ProcessTree::executable(pid);
  return exe && std::filesystem::path(*exe).lexically_normal() == bridge.lexically_normal();
}

}  // namespace

bool Fleet::busyBelow(int32_t pid, const std::optional<std::filesystem::path>& bridge) {
  const auto children = ProcessTree::children(pid);
  return std::any_of(children.begin(), children.end(),
                     [&](int32_t child) { return !bridge || !isBridge(child, *bridge); });
}

bool Fleet::hasCapQuestion(const AgentID& agent, const TurnID& turn) const {
  return std::any_of(state.questions.begin(), state.questions.end(), [&](const auto& entry) {
    const Question& q = entry.second;
    return q.agent == agent && q.turn == turn && std::holds_alternative<QuestionKindPlanCap>(q.kind);
  });
}

void Fleet::failStart(const AgentID& agent, const TurnID& turn, const Candidate& candidate, const std::string& reason) {
  TurnOutcome outcome;
  outcome.status = TurnStatusFailed{reason};
  outcome.summary = UntrustedText(reason);
  outcome.model = candidate.model;
  record(EventTurnEnded{agent, turn, std::move(outcome)});
}

bool Fleet::isQueued(const AgentID& agent, const TurnID& turn) const {
  const auto it = state.agents.find(agent);
  if (it == state.agents.end()) return false;
  const auto& turns = it->second.turns;
  return std::any_of(turns.begin(), turns.end(), [&](const TurnRecord& t) { return t.id == turn && !t.outcome; });
}

void Fleet::startNext(const AgentID& agent) {
  auto it = state.agents.find(agent);
  if (it == state.agents.end() || it->second.running || runningTurn(agent) || waitsForPermission(state, it->second))
    return;
  for (const auto& t : it->second.turns) {
    if (t.outcome || waits.contains(t.id) || hasCapQuestion(agent, t.id)) continue;
    start(agent, t.id);
    return;
  }
}

void Fleet::start(const AgentID& agentID, const TurnID& turnID, std::optional<SavedKey> key) {
  auto it = state.agents.find(agentID);
  // A turn waiting for its server holds the agent as a running one does,
  // until it starts from here.
  const auto waiting = waitingOnServer.find(agentID);
  const bool waited = waiting != waitingOnServer.end() && waiting->second.turn == turnID;
  if (it == state.agents.end() || (it->second.running && !waited) || runningTurn(agentID) ||
      readingKeys.contains(agentID))
    return;
  Agent& agent = it->second;
  const TurnRecord* turn = findTurn(agent, turnID);
  if (!turn || turn->outcome) return;
  if (auto wait = waits.find(turnID); wait != waits.end()) {
    wait->second.cancel();
    waits.erase(wait);
  }

  const auto* remoteOrigin = std::get_if<OriginRemote>(&agent.origin);
  if (remoteOrigin && holdForLeftovers(agentID, turnID, remoteOrigin->host)) return;
  if (auto provider = keyToRead(agent.candidate, remoteOrigin != nullptr, key)) {
    readKeyThenStart(*this, agentID, turnID, *provider);
    return;
  }
  TurnRequest request{agentID,          turnID,        promptFor(agent, *turn), agent.candidate, agent.workspace,
                      agent.sessionRef, state.settings.privacyMode, std::nullopt, std::nullopt};
  if (remoteOrigin) {
    request.remoteHost = remoteOrigin->host;
  } else if (agent.candidate.harness == Harness::claudeCode && bridgeExecutable) {
    request.bridge = PermissionBridge{bridgeExecutable->string(), paths.socket().string()};
  }
  const Candidate candidate = agent.candidate;

  // The daemon's own change when no request's is open: a start the
  // journal refuses is held, and its tool starts once it is written.
  Change change(*this);
  const auto notes = TurnGroups::folder(paths.root);
  Launch launch{agentID, turnID, std::move(request), env, nullptr, notes, {}, candidate, remoteOrigin == nullptr};
  try {
    launch.request.apiKey = apiKeyFor(candidate, remoteOrigin != nullptr, std::move(key));
    auto backend = std::find_if(backends.begin(), backends.end(), [&](const auto& b) { return b->handles(agent); });
    if (backend == backends.end())
      throw UserError("Nothing here can run " + std::string(displayName(candidate.harness)) + ".");
    launch.backend = *backend;
    if (!remoteOrigin) requireFolder(agent.workspace);
    launch.mark = TurnGroups::begin(notes, turnID.rawValue);
    // Inherited by all the tool starts, so a restart after a crash finds it.
    launch.env.base[std::string(TurnGroups::kVariable)] = launch.mark.value;
  } catch (const UserError& e) {
    TurnGroups::forget(notes, turnID.rawValue);
    log::info(logCategory, "start failed for turn " + turnID.rawValue);
    failStart(agentID, turnID, candidate, e.sentence());
    change.commitAside();
    return;
  }

  // The start is journalled before the tool runs: a sync that overlaps the
  // tool's own start-up waits behind it for a processor (2-5 ms instead of
  // a fraction of one), a request's change the journal refuses starts
  // nothing, and a start that is held starts its tool once it is written.
  emit(EventTurnStarted{agentID, turnID});
  afterCommit([this, launch = std::move(launch)] { launchTurn(*this, launch); });
  ifDropped([notes, turnID] { TurnGroups::forget(notes, turnID.rawValue); });
  change.commitAside();
}

void Fleet::signal(const AgentID& agent, const TurnID& turn, AgentSignal signal) {
  auto entry = progress.find(turn);
  Progress* live = entry == progress.end() ? nullptr : &entry->second;
  if (live) live->lastSignal = now();

  if (auto* s = std::get_if<agent_signal::Session>(&signal)) {
    auto it = state.agents.find(agent);
    if (it == state.agents.end() || it->second.sessionRef != s->_0) record(EventSessionBound{agent, s->_0});
  } else if (auto* a = std::get_if<agent_signal::Activity>(&signal)) {
    broadcast(FrameActivity{agent, a->_0});
  } else if (auto* t = std::get_if<agent_signal::Text>(&signal)) {
    if (live) live->text = std::move(t->_0);
  } else if (auto* f = std::get_if<agent_signal::FileChanged>(&signal)) {
    if (live && std::find(live->files.begin(), live->files.end(), f->_0) == live->files.end())
      live->files.push_back(std::move(f->_0));
  } else if (auto* u = std::get_if<agent_signal::PlanUsage>(&signal)) {
    auto known = state.plans.find(std::string(json::rawName(u->_0.plan.provider)));
    if (known == state.plans.end() || !samePlanUsage(known->second, u->_0)) record(EventPlanUsage{u->_0});
  } else if (auto* done = std::get_if<agent_signal::Finished>(&signal)) {
    finish(agent, turn, done->_0);
  }
}

async::awaitable<void> Fleet::watchStall(AgentID agent, TurnID turn) {
  // At least a second, so a tiny limit set by hand cannot spin the strand.
  const auto tick = async::seconds(std::max(1.0, std::min(stallSeconds * 0.25, 60.0)));
  for (;;) {
    co_await clock().sleep(tick);
    auto run = running.find(turn);
    auto live = progress.find(turn);
    if (run == running.end() || live == progress.end()) co_return;
    if (now() - live->second.lastSignal < stallSeconds) continue;
    auto a = state.agents.find(agent);
    if (a != state.agents.end() && waitsForPermission(state, a->second)) continue;
    if (busyBelow(run->second->pid(), bridgeExecutable)) continue;
    log::info(logCategory, "stalled turn " + turn.rawValue + " stopped");
    stalled.insert(turn);
    run->second->stop();
    co_return;
  }
}

}  // namespace kelvo
