// Server checks. The ssh run blocks for up to the connector's install and
// doctor time-outs (30 s + 60 s), so it runs on a thread of its own and the
// fleet keeps serving requests, signals and timers meanwhile; only the cache
// update happens back on the strand. Two checks of one host may overlap:
// the last to finish sets the entry.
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

}  // namespace

async::awaitable<ServerReport> Fleet::checkServer(Server server, bool install) {
  const std::string host = server.host;
  auto checking = async::onNewThread<ServerReport>(
      [server = std::move(server), install, ssh = sshExecutable] { return Remote::check(server, install, ssh, std::nullopt); });
  ServerReport report = co_await std::move(checking);
  if (report.error) {
    remote.erase(host);
    co_return report;
  }
  std::vector<HarnessStatus> usable;
  for (const auto& status : report.harnesses)
    if (routable(status)) usable.push_back(status);
  remote[host] = std::move(usable);
  co_return report;
}

}  // namespace kelvo
