// Server checks. The ssh run blocks for up to the connector's install and
// doctor time-outs (30 s + 60 s), so it runs on a thread of its own and the
// fleet keeps serving requests, signals and timers meanwhile; only the cache
// update happens back on the strand. A check asked for while the same one
// (same server, same install flag) is under way waits for it and gets its
// report, so a burst of previews naming an unreachable server runs one ssh.
// Checks of one host under two names may overlap: the last to finish sets
// the entry.
#include <variant>

#include "KelvoCore/hand_off.h"
#include "KelvoDaemon/fleet.h"

namespace kelvo {
namespace {

// Routing may send work only to tools that are there, not signed out and
// paid by a plan: servers run on plan sign-ins only.
bool routable(const HarnessStatus& status) {
  return status.usable() && !(status.billing && std::holds_alternative<BillingAPIKey>(*status.billing));
}

async::awaitable<ServerReport> check(Fleet& fleet, Server server, bool install) {
  const std::string host = server.host;
  auto checking = async::handOff<Remote::Checked>(
      [server = std::move(server), install, ssh = fleet.sshExecutable] {
        return Remote::checked(server, install, ssh, std::nullopt);
      },
      fleet.offload);
  Remote::Checked checked = co_await std::move(checking);
  ServerReport report = std::move(checked.report);
  // A check is a contact as a stop is: what ssh refuses now is what holds
  // the stops up, and only that.
  if (const auto blocked = Fleet::blockedBy(host, checked.refused))
    fleet.stopsBlocked[host] = *blocked;
  else
    fleet.stopsBlocked.erase(host);
  if (report.error) {
    fleet.remote.erase(host);
    // A turn left there that its stops cannot reach: the sentence says
    // what ssh refused, what it holds up and what to do.
    if (const auto* blocked = fleet.stopsBlockedOn(host)) report.error = Fleet::blockedSentence(host, *blocked, false);
    co_return report;
  }
  std::vector<HarnessStatus> usable;
  for (const auto& status : report.harnesses)
    if (routable(status)) usable.push_back(status);
  fleet.remote[host] = std::move(usable);
  // The server answers: what it still runs of a turn given up on is stopped now.
  fleet.tryLeftovers(host);
  co_return report;
}

}  // namespace

async::awaitable<ServerReport> Fleet::checkServer(Server server, bool install) {
  const ServerCheck key{server.name, server.host, server.folder, install};
  auto flight = async::joinOrStart(checks[key], serial(), [this, server, install] { return check(*this, server, install); });
  auto waiting = flight->result();
  ServerReport report = co_await std::move(waiting);
  // The first waiter back clears the landed flight, so the table keeps only checks under way.
  if (auto entry = checks.find(key); entry != checks.end() && entry->second->landed()) checks.erase(entry);
  co_return report;
}

}  // namespace kelvo
