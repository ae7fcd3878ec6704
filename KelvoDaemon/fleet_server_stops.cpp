// Stops of server turns the daemon gave up on. A dead connection ends the
// local ssh after the keep-alive window but tells the server nothing, so the
// tool goes on there editing files after its card said it failed. The
// connector's stop of such a turn is sent over a new connection, one turn at
// a time per host, until one answers; a host that does not answer (ssh's own
// failure, or a stop killed at its time-out) keeps its list for the next
// contact. A stop refused otherwise (no connector, an invalid host) cannot
// ever land: it is given up. ssh refusing the server's changed host key, or
// the server refusing the login, is no passing outage: the entry stays for
// when the user mends it, but what waits on it is told. A stop that has
// failed for `kGiveUpAfter` is given up too, and so is every stop on a
// server as it is removed from Settings: nothing goes to such a server
// again, and a stop already on its way there is its turn's last, its card
// saying what it found. A stop given up leaves the list and the journal's
// mark, and the turn's card says why, so no start sends it again.
// The rounds outlive no fleet: each checks the fleet's lifetime after
// every co_await.
//
// A turn to start on a host with turns left there waits in
// `waitingOnServer`, journalled as waiting, until a round leaves none on
// that host; the round's end starts it. A round that fails keeps it waiting
// for the schedule's next try, unless the round found the stops blocked:
// the turn then ends with why and what to do. A restart ends it as it ends
// any turn in flight, unless it is a network retry, which waits on (see
// recovery); the list of turns to stop is kept.
#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "KelvoCore/brand.h"
#include "KelvoCore/log.h"
#include "KelvoCore/text.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/fleet_waiting.h"

namespace kelvo {
namespace {

constexpr int kSshFailed = 255;
constexpr int kKilledAtLimit = 137;
constexpr int kNoConnector = 127;  // the server's shell found no such command

// A week of failed tries: far beyond any turn's life there (a server's own
// TCP keep-alive ends a dead ssh session within a few hours, and the
// connector then ends its tool), yet long enough for a laptop away from its
// network over a holiday to stop what it left behind once it is back.
// Beyond it the tries only cost a connection every 15 s, forever.
constexpr int kGiveUpDays = 7;
constexpr double kGiveUpAfter = kGiveUpDays * 24 * 3600.0;

// A turn the user stopped may not have ended here yet: its card is told
// once it has.
void settle(Fleet& fleet, const ServerLeftovers::Entry& entry, Event event) {
  if (fleet.isQueued(entry.agent, entry.turn))
    fleet.settledBeforeTheEnd.insert_or_assign(entry.turn, std::move(event));
  else
    fleet.record(std::move(event));
}

// Off the list for good, with one line in the log and one sentence on the card.
void giveUp(Fleet& fleet, const ServerLeftovers::Entry& entry, const std::string& why, std::string said) {
  if (!fleet.leftovers.holds(entry.turn)) return;  // dropped meanwhile, with its sentence
  log::error(Fleet::logCategory, "server stop of turn " + entry.turn.rawValue + " given up: " + why);
  fleet.leftovers.remove(entry.turn);
  settle(fleet, entry, EventTurnStopGivenUp{entry.agent, entry.turn, std::move(said)});
}

// The fleet is locked only between co_awaits: a lock held across one would
// keep its lifetime from expiring.
async::awaitable<void> clearHost(std::weak_ptr<Fleet*> alive, std::string host) {
  for (;;) {
    std::optional<ServerLeftovers::Entry> entry;
    std::optional<Spawn::Command> command;
    {
      const auto fleet = alive.lock();
      if (!fleet) co_return;
      entry = (*fleet)->leftovers.first(host);
      if (!entry) break;
      (*fleet)->stopUnderWay[host] = entry->turn;
      try {
        command =
            Remote::stopCommand(host, entry->turn.rawValue, (*fleet)->sshExecutable, std::nullopt, (*fleet)->keepAlive);
      } catch (const std::exception&) {
        (*fleet)->stopUnderWay.erase(host);
        giveUp(**fleet, *entry, "its host is not an ssh host",
               "It could not be stopped on the server, whose host is not an ssh host.");
        continue;
      }
    }
    Remote::SshRun ran;
    try {
      auto stopping = Remote::capture(std::move(*command), Remote::stopTimeout);
      ran = co_await std::move(stopping);
    } catch (const std::exception&) {
      ran.captured.exitCode = kSshFailed;
    }
    const Spawn::Captured& stopped = ran.captured;
    const auto fleet = alive.lock();
    if (!fleet) co_return;
    Fleet& f = **fleet;
    f.stopUnderWay.erase(host);
    if (f.lastTries.erase(entry->turn) > 0) {
      // Its server was removed while it was on its way: what it found is
      // the last word, and nothing more goes there.
      if (stopped.exitCode == 0) {
        log::info(Fleet::logCategory, "last server stop landed for turn " + entry->turn.rawValue);
        const bool found = Remote::stopFoundTool(stopped) || f.endedAtStart.contains(entry->turn);
        settle(f, *entry, EventTurnStoppedOnServer{entry->agent, entry->turn, found});
      } else {
        log::info(Fleet::logCategory, "last server stop of turn " + entry->turn.rawValue + " did not land");
        settle(f, *entry, EventTurnStopGivenUp{entry->agent, entry->turn, std::string(Fleet::removedServerSentence)});
      }
      f.leftovers.remove(entry->turn);
      continue;
    }
    if (stopped.exitCode == kSshFailed || stopped.exitCode == kKilledAtLimit) {
      std::optional<Fleet::StopsBlocked> blocked;
      if (stopped.exitCode == kSshFailed) blocked = Fleet::blockedBy(host, Remote::refusal(ran));
      if (blocked) {
        log::error(Fleet::logCategory, "server stop blocked for turn " + entry->turn.rawValue + ": " + blocked->cause);
        f.stopsBlocked[host] = *blocked;
      } else {
        f.stopsBlocked.erase(host);
      }
      const double since = f.leftovers.since(entry->turn);
      if (since <= 0 || f.now() - since < kGiveUpAfter) break;
      giveUp(f, *entry, "no answer for " + std::to_string(kGiveUpDays) + " days",
             std::string(Brand::name) + " gave up stopping it on the server after " + std::to_string(kGiveUpDays) +
                 " days without an answer.");
      continue;
    }
    f.stopsBlocked.erase(host);
    if (stopped.exitCode == 0) {
      log::info(Fleet::logCategory, "server stop landed for turn " + entry->turn.rawValue);
      // A turn whose ssh this start ended was stopped by Orvane, even when
      // the server ended its tool before the stop came in.
      const bool found = Remote::stopFoundTool(stopped) || f.endedAtStart.contains(entry->turn);
      settle(f, *entry, EventTurnStoppedOnServer{entry->agent, entry->turn, found});
      f.leftovers.remove(entry->turn);
    } else if (stopped.exitCode == kNoConnector) {
      giveUp(f, *entry, "no connector", "It could not be stopped on the server: the connector is not there.");
    } else {
      giveUp(f, *entry, "refused with " + std::to_string(stopped.exitCode),
             "It could not be stopped on the server, which refused the stop.");
    }
  }
  if (const auto fleet = alive.lock()) {
    (*fleet)->clearingHosts.erase(host);
    (*fleet)->leftoversRoundEnded(host);
  }
}

// One schedule at a time: a newer one cancels this, which then ends at
// once without touching the fleet.
async::awaitable<void> retryLeftovers(std::weak_ptr<Fleet*> alive, async::Clock& clock, double first, double longest) {
  for (double seconds = first;; seconds = std::min(seconds * 2, longest)) {
    const bool slept = co_await fleet_waiting::sleptUncancelled(clock, seconds);
    if (!slept) co_return;
    const auto fleet = alive.lock();
    if (!fleet) co_return;
    Fleet& f = **fleet;
    if (f.leftovers.empty()) {
      f.leftoverRetry.reset();
      co_return;
    }
    f.tryAllLeftovers();
  }
}

// Keeps a schedule running while any turn is left; `fromFirst` starts it
// over, as when the list grew.
void retryWhileLeft(Fleet& fleet, bool fromFirst) {
  if (fleet.leftovers.empty() || (fleet.leftoverRetry && !fromFirst)) return;
  if (fleet.leftoverRetry) fleet.leftoverRetry->cancel();
  fleet.leftoverRetry = async::Task::start(
      fleet.serial(), [alive = fleet.lifetime(), clock = &fleet.clock(), first = fleet.leftoverRetryFirst,
                       longest = fleet.leftoverRetryLongest] { return retryLeftovers(alive, *clock, first, longest); });
}

// The local ssh of a turn stopped on its server; its runner stops once.
void endLocally(Fleet& fleet, const TurnID& turn) {
  if (const auto run = fleet.running.find(turn); run != fleet.running.end()) run->second->stop();
}

// Ends once the list is written, or with the fleet.
async::awaitable<void> saveLeftoversAgain(std::weak_ptr<Fleet*> alive, async::Clock& clock, double every) {
  for (;;) {
    const bool slept = co_await fleet_waiting::sleptUncancelled(clock, every);
    if (!slept) co_return;
    const auto fleet = alive.lock();
    if (!fleet) co_return;
    if ((*fleet)->leftovers.saveAgain()) {
      (*fleet)->leftoverSaving.reset();
      co_return;
    }
  }
}

}  // namespace

std::string Fleet::waitingSentence(const std::string& host) {
  return "Waiting to stop the last turn on " + host + " first.";
}

std::string Fleet::blockedSentence(const std::string& host, const StopsBlocked& blocked, bool forTurn) {
  return "Cannot stop the last turn on " + host + ": " + blocked.cause + ". " + blocked.fix +
         (forTurn ? ", then ask again." : ".");
}

std::optional<Fleet::StopsBlocked> Fleet::blockedBy(const std::string& host, std::optional<Remote::Refusal> refused) {
  if (refused == Remote::Refusal::hostKey)
    return StopsBlocked{"ssh refuses its host key, which changed", "Check the server's host key"};
  if (refused == Remote::Refusal::login) return StopsBlocked{"it refused the login", "Check your ssh login to " + host};
  return std::nullopt;
}

const Fleet::StopsBlocked* Fleet::stopsBlockedOn(const std::string& host) const {
  const auto blocked = stopsBlocked.find(host);
  return blocked != stopsBlocked.end() && leftovers.has(host) ? &blocked->second : nullptr;
}

void Fleet::saveLeftoversLater() {
  if (!leftovers.unsaved() || leftoverSaving) return;
  leftoverSaving = async::Task::start(serial(), [alive = lifetime(), clock = &clock(), every = unsavedRetrySeconds] {
    return saveLeftoversAgain(alive, *clock, every);
  });
}

void Fleet::leftOnServer(const std::string& host, const AgentID& agent, const TurnID& turn,
                         std::optional<double> since) {
  if (removedServers.contains(host)) {
    log::info(logCategory, "turn " + turn.rawValue + " may still run on a removed server; not stopped there");
    settle(*this, {host, agent, turn}, EventTurnStopGivenUp{agent, turn, std::string(removedServerSentence)});
    return;
  }
  log::info(logCategory, "turn " + turn.rawValue + " may still run on its server");
  leftovers.add({host, agent, turn}, since.value_or(now()));
  retryWhileLeft(*this, true);
  tryAllLeftovers();
}

void Fleet::serverRemoved(const std::string& host) {
  afterCommit([this, host] { removedServers.insert(host); });
  // The stop on its way there, if any, tells its turn's card itself.
  const auto underWay = stopUnderWay.find(host);
  const std::optional<TurnID> last = underWay == stopUnderWay.end() ? std::nullopt : std::optional(underWay->second);
  std::set<std::pair<AgentID, TurnID>> turns;
  std::vector<std::pair<AgentID, TurnID>> unstarted;
  for (const auto& [id, agent] : state.agents) {
    for (const auto& turn : agent.turns)
      if (turn.outcome && turn.outcome->leftRunningOn == host) turns.emplace(id, turn.id);
    const auto* remote = std::get_if<OriginRemote>(&agent.origin);
    if (!remote || remote->host != host) continue;
    for (const auto& turn : agent.turns)
      if (!turn.outcome && !running.contains(turn.id)) unstarted.emplace_back(id, turn.id);
  }
  for (const auto& entry : leftovers.entries())
    if (entry.host == host && state.agents.contains(entry.agent)) turns.emplace(entry.agent, entry.turn);
  // A turn still under way (the user's stop of it) is told as it ends.
  for (const auto& [agent, turn] : turns)
    if (turn != last && !isQueued(agent, turn))
      emit(EventTurnStopGivenUp{agent, turn, std::string(removedServerSentence)});
  // What was to start there (queued, waiting for its stops, a delayed
  // retry) ends, with the question that held it back.
  // Not a structured binding: clang 14 cannot capture one in the lambda.
  for (const auto& item : unstarted) {
    const AgentID& agent = item.first;
    const TurnID& turn = item.second;
    std::vector<QuestionID> holding;
    for (const auto& [id, question] : state.questions)
      if (question.turn == turn && std::holds_alternative<QuestionKindPlanCap>(question.kind)) holding.push_back(id);
    for (const auto& id : holding) emit(EventQuestionClosed{id, std::nullopt});
    const std::string why(removedServerStartSentence);
    emit(EventTurnEnded{agent, turn,
                        TurnOutcome::said(TurnStatusFailed{why}, why, state.agents.at(agent).candidate.model)});
    afterCommit([this, agent, turn] {
      if (auto wait = waits.find(turn); wait != waits.end()) {
        wait->second.cancel();
        waits.erase(wait);
      }
      if (auto it = waitingOnServer.find(agent); it != waitingOnServer.end() && it->second.turn == turn) {
        waitingOnServer.erase(it);
        broadcast(FrameActivity{agent, std::nullopt});
      }
    });
  }
  afterCommit([this, host, last] {
    if (last) lastTries.insert(*last);
    for (const auto& entry : leftovers.dropHost(host)) {
      log::info(logCategory, "server stop of turn " + entry.turn.rawValue + " dropped with its server");
      if (entry.turn != last && isQueued(entry.agent, entry.turn))
        settledBeforeTheEnd.insert_or_assign(
            entry.turn, EventTurnStopGivenUp{entry.agent, entry.turn, std::string(removedServerSentence)});
    }
    stopsBlocked.erase(host);
    leftoversRoundEnded(host);
  });
}

void Fleet::tryLeftovers(const std::string& host) {
  retryWhileLeft(*this, false);
  if (!leftovers.has(host) || !clearingHosts.insert(host).second) return;
  async::Task::start(serial(), [alive = lifetime(), host] { return clearHost(alive, host); });
}

void Fleet::tryAllLeftovers() {
  for (const auto& host : leftovers.hosts()) tryLeftovers(host);
}

bool Fleet::holdForLeftovers(const AgentID& agent, const TurnID& turn, const std::string& host) {
  const auto waiting = waitingOnServer.find(agent);
  const bool waited = waiting != waitingOnServer.end() && waiting->second.turn == turn;
  if (!leftovers.has(host)) {
    if (waited) {
      waitingOnServer.erase(waiting);
      broadcast(FrameActivity{agent, std::nullopt});
    }
    return false;
  }
  if (!waited) {
    // Its own change, or the ask's that routed it: a change the journal
    // does not take leaves nothing waiting.
    Change change(*this);
    waitingOnServer[agent] = ServerWait{turn, host};
    ifDropped([this, agent] { waitingOnServer.erase(agent); });
    const std::string why = waitingSentence(host);
    emit(EventTurnWaiting{agent, turn, why});
    afterCommit([this, agent, why] { broadcast(FrameActivity{agent, why}); });
    change.commitAside();
  }
  tryLeftovers(host);
  return true;
}

void Fleet::leftoversRoundEnded(const std::string& host) {
  if (leftovers.empty() && leftoverRetry) {
    leftoverRetry->cancel();
    leftoverRetry.reset();
  }
  for (const auto& [turn, on] : stoppingOnServer)
    if (on == host) endLocally(*this, turn);
  std::vector<std::pair<AgentID, TurnID>> waiting;
  for (const auto& [agent, wait] : waitingOnServer)
    if (wait.host == host) waiting.emplace_back(agent, wait.turn);
  const auto blocked = stopsBlocked.find(host);
  for (const auto& [agent, turn] : waiting) {
    if (!isQueued(agent, turn)) {
      waitingOnServer.erase(agent);
    } else if (leftovers.has(host) && blocked != stopsBlocked.end()) {
      // No retry lands until the user acts: say so now, not after minutes.
      const auto found = state.agents.find(agent);
      Change change(*this);
      failStart(agent, turn, found->second.candidate, blockedSentence(host, blocked->second, true));
      afterCommit([this, ended = agent, wait = turn] {
        if (auto it = waitingOnServer.find(ended); it != waitingOnServer.end() && it->second.turn == wait)
          waitingOnServer.erase(it);
      });
      change.commitAside();
    } else if (leftovers.has(host)) {
      // Said again, for an app that connected since.
      broadcast(FrameActivity{agent, waitingSentence(host)});
    } else if (!waits.contains(turn)) {
      // A retry that a restart set again goes at its own time.
      start(agent, turn);
    }
  }
}

void Fleet::stopOnServer(const std::string& host, const AgentID& agent, const TurnID& turn) {
  const auto run = running.find(turn);
  if (run == running.end() || !stoppingOnServer.emplace(turn, host).second) return;
  run->second->setOnStop({});
  leftOnServer(host, agent, turn);
  // Nothing goes to a removed server: only the local ssh is ended.
  if (removedServers.contains(host)) {
    endLocally(*this, turn);
    return;
  }
  async::Task::start(serial(), fleet_waiting::afterSleep(clock(), ownStopGrace, [alive = lifetime(), turn] {
                       if (const auto fleet = alive.lock()) endLocally(**fleet, turn);
                     }));
}

void Fleet::endServerWait(const AgentID& agent) {
  const auto waiting = waitingOnServer.find(agent);
  if (waiting == waitingOnServer.end()) return;
  const TurnID turn = waiting->second.turn;
  afterCommit([this, agent, turn] {
    if (auto it = waitingOnServer.find(agent); it != waitingOnServer.end() && it->second.turn == turn)
      waitingOnServer.erase(it);
  });
}

}  // namespace kelvo
