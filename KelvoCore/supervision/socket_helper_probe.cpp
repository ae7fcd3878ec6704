#include "KelvoCore/supervision/socket_helper_probe.h"

#include <exception>
#include <memory>

#include "KelvoCore/brand.h"
#include "KelvoCore/daemon_client.h"
#include "KelvoCore/hand_off.h"

namespace kelvo {
namespace {

HelperPing pingFrom(const Reply& reply, std::optional<pid_t> peerPID) {
  if (auto* hello = std::get_if<ReplyHello>(&reply)) return HelperPing::Answered{hello->_0, peerPID};
  if (std::holds_alternative<ReplyOk>(reply)) return HelperPing::Legacy{peerPID};
  return HelperPing::NoAnswer{};
}

// Null when nothing answers on the socket.
std::shared_ptr<DaemonClient> connected(const async::Executor& executor, const std::string& socket) {
  try {
    return std::make_shared<DaemonClient>(executor, socket);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The deadline closes the client, which fails the waiting hello; an
// interrupted sleep ends the race the same way. `ended` is raised however
// the deadline ends, so the ping never returns while it still uses the clock.
async::awaitable<void> closeAfter(std::shared_ptr<DaemonClient> client, async::Clock* clock, async::Duration timeout,
                                  std::shared_ptr<async::ThreadSignal> ended) {
  struct Raise {
    async::ThreadSignal& signal;
    ~Raise() { signal.raise(); }
  } raise{*ended};
  co_await clock->sleep(timeout);
  client->close();
}

}  // namespace

async::awaitable<HelperPing> SocketHelperProbe::ping(async::Duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto client = connected(executor, socket_);
  if (!client) co_return HelperPing::NoAnswer{};
  auto ended = std::make_shared<async::ThreadSignal>();
  auto deadline = async::Task::start(executor, closeAfter(client, clock_, timeout, ended));
  HelperPing result;
  try {
    Request hello = RequestHello{"app", std::string(Brand::version)};
    Reply reply = co_await client->request(hello);
    result = pingFrom(reply, client->peerPID());
  } catch (const std::exception&) {
    result = HelperPing::NoAnswer{};
  }
  client->close();
  deadline.cancel();
  co_await ended->raised();
  co_return result;
}

}  // namespace kelvo
