// Stops of server turns the daemon gave up on. A dead connection ends the
// local ssh after the keep-alive window but tells the server nothing, so the
// tool goes on there editing files after its card said it failed. The
// connector's stop of such a turn is sent over a new connection, one turn at
// a time per host, until one answers; a host that does not answer (ssh's own
// failure, or a stop killed at its time-out) keeps its list for the next
// contact. A stop refused otherwise (no connector, an invalid host) cannot
// ever land, and its entry is dropped. The rounds outlive no fleet: each
// checks the fleet's lifetime after every co_await.
#include <exception>

#include "KelvoCore/log.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/fleet_waiting.h"

namespace kelvo {
namespace {

constexpr int kSshFailed = 255;
constexpr int kKilledAtLimit = 137;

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
      try {
        command =
            Remote::stopCommand(host, entry->turn.rawValue, (*fleet)->sshExecutable, std::nullopt, (*fleet)->keepAlive);
      } catch (const std::exception&) {
        log::error(Fleet::logCategory, "server stop impossible for turn " + entry->turn.rawValue);
        (*fleet)->leftovers.remove(entry->turn);
        continue;
      }
    }
    Spawn::Captured stopped;
    try {
      auto stopping = Spawn::capture(std::move(*command), Remote::stopTimeout);
      stopped = co_await std::move(stopping);
    } catch (const std::exception&) {
      stopped.exitCode = kSshFailed;
    }
    const auto fleet = alive.lock();
    if (!fleet) co_return;
    if (stopped.exitCode == kSshFailed || stopped.exitCode == kKilledAtLimit) break;
    if (stopped.exitCode == 0) {
      log::info(Fleet::logCategory, "server stop landed for turn " + entry->turn.rawValue);
      (*fleet)->record(EventTurnStoppedOnServer{entry->agent, entry->turn, Remote::stopFoundTool(stopped)});
    } else {
      log::error(Fleet::logCategory, "server stop refused for turn " + entry->turn.rawValue);
    }
    (*fleet)->leftovers.remove(entry->turn);
  }
  if (const auto fleet = alive.lock()) (*fleet)->clearingHosts.erase(host);
}

async::awaitable<void> retryLeftovers(std::weak_ptr<Fleet*> alive, async::Clock& clock, double seconds) {
  for (;;) {
    const bool slept = co_await fleet_waiting::sleptUncancelled(clock, seconds);
    const auto fleet = alive.lock();
    if (!fleet) co_return;
    if (!slept || (*fleet)->leftovers.empty()) {
      (*fleet)->retryingLeftovers = false;
      co_return;
    }
    (*fleet)->tryAllLeftovers();
    seconds = (*fleet)->leftoverRetrySeconds;
  }
}

async::awaitable<void> clearThenStart(std::weak_ptr<Fleet*> alive, AgentID agent, TurnID turn, std::string host) {
  bool clear = false;
  if (const auto fleet = alive.lock())
    // A round already under way is not waited for: it is stopping them now.
    clear = (*fleet)->clearingHosts.insert(host).second;
  else
    co_return;
  if (clear) {
    auto clearing = clearHost(alive, host);
    co_await std::move(clearing);
  }
  const auto fleet = alive.lock();
  if (!fleet) co_return;
  Fleet& f = **fleet;
  f.clearingBeforeStart.erase(agent);
  f.clearedBeforeStart.insert(turn);
  f.startNext(agent);
  f.clearedBeforeStart.erase(turn);
}

}  // namespace

void Fleet::leftOnServer(const std::string& host, const AgentID& agent, const TurnID& turn) {
  log::info(logCategory, "turn " + turn.rawValue + " may still run on its server");
  leftovers.add({host, agent, turn});
  tryAllLeftovers();
}

void Fleet::tryLeftovers(const std::string& host) {
  if (!leftovers.has(host) || !clearingHosts.insert(host).second) return;
  async::Task::start(serial(), [alive = lifetime(), host] { return clearHost(alive, host); });
}

void Fleet::tryAllLeftovers() {
  for (const auto& host : leftovers.hosts()) tryLeftovers(host);
  if (leftovers.empty() || retryingLeftovers) return;
  retryingLeftovers = true;
  async::Task::start(serial(), [alive = lifetime(), clock = &clock(), seconds = leftoverRetrySeconds] {
    return retryLeftovers(alive, *clock, seconds);
  });
}

bool Fleet::holdForLeftovers(const AgentID& agent, const TurnID& turn, const std::string& host) {
  if (!leftovers.has(host) || clearedBeforeStart.contains(turn)) return false;
  clearingBeforeStart.insert(agent);
  async::Task::start(serial(),
                     [alive = lifetime(), agent, turn, host] { return clearThenStart(alive, agent, turn, host); });
  return true;
}

}  // namespace kelvo
