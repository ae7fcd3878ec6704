#pragma once
// The supervisor's probe of the daemon's socket: a short-lived DaemonClient
// sends `hello` as the application ("app", our version) and the answer is
// raced against the timeout, slept on the injected clock. A `hello` reply
// with an identity is `answered`, a bare `ok` is an older daemon (`legacy`),
// anything else, an error, no connection or the timeout is no answer. The
// client is closed before `ping` returns; it never throws.
#include <string>

#include "KelvoCore/async.h"
#include "KelvoCore/supervision/helper_supervisor.h"

namespace kelvo {

class SocketHelperProbe final : public HelperProbe {
 public:
  explicit SocketHelperProbe(std::string socket, async::Clock& clock = async::systemClock())
      : socket_(std::move(socket)), clock_(&clock) {}

  async::awaitable<HelperPing> ping(async::Duration timeout) override;

  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  async::Clock* clock_;
};

}  // namespace kelvo
