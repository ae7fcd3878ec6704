// Server checks. The ssh run blocks for up to the connector's install and
// doctor time-outs (30 s + 60 s), so it runs on a thread of its own and the
// fleet keeps serving requests, signals and timers meanwhile; only the cache
// update happens back on the strand. Two checks of one host may overlap:
// the last to finish sets the entry.
#include <thread>
#include <variant>

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>

#include "daemon/fleet.h"

namespace kelvo {
namespace {

// The thread must hold nothing that dies with the io_context once it has
// posted the report: it posts to the plain io executor `home` (untracked, so
// dropping it late is harmless), and only there, on the io thread, is the
// report dispatched to the caller's own executor (the fleet's strand) and the
// work guard released.
async::awaitable<ServerReport> checkOnThread(async::Executor home, Server server, bool install, std::string ssh) {
  auto initiate = [home = std::move(home), server = std::move(server), install,
                   ssh = std::move(ssh)](auto handler) mutable {
    auto work = asio::make_work_guard(home);
    std::thread([home = std::move(home), server = std::move(server), install, ssh = std::move(ssh),
                 handler = std::move(handler), work = std::move(work)]() mutable {
      ServerReport report = Remote::check(server, install, ssh, std::nullopt);
      asio::post(home, [handler = std::move(handler), work = std::move(work), report = std::move(report)]() mutable {
        auto caller = asio::get_associated_executor(handler);
        asio::dispatch(caller, [handler = std::move(handler), report = std::move(report)]() mutable {
          std::move(handler)(std::move(report));
        });
        work.reset();
      });
    }).detach();
  };
  // A named result: g++ 12 mishandles a co_await inside co_return.
  ServerReport report = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ServerReport)>(
      std::move(initiate), async::use_awaitable);
  co_return report;
}

// Routing may send work only to tools that are there, not signed out and
// paid by a plan: servers run on plan sign-ins only.
bool routable(const HarnessStatus& status) {
  return status.usable() && !(status.billing && std::holds_alternative<BillingAPIKey>(*status.billing));
}

}  // namespace

async::awaitable<ServerReport> Fleet::checkServer(Server server, bool install) {
  const std::string host = server.host;
  ServerReport report =
      co_await checkOnThread(serial().strand().get_inner_executor(), std::move(server), install, sshExecutable);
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
