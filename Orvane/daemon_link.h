#pragma once
// The main thread's handle on one connection to the daemon: the engine's
// DaemonClient, living on the engine thread, reached through the bridge.
// Replies and pushed frames resume the awaiting task on the main thread.
// Failures are the client's own exceptions (kelvo::SocketError: nothing
// listens, the connection closed while a request waited, ...).
#include <memory>
#include <optional>
#include <string>

#include "KelvoCore/protocol.h"
#include "Orvane/task.h"

namespace kelvo {
class DaemonClient;
}

namespace orvane {

class Engine;

class DaemonLink {
 public:
  // Connects to the daemon's socket file; throws what the client's connect threw.
  static Task<std::shared_ptr<DaemonLink>> open(Engine& engine, std::string socket);

  DaemonLink(Engine& engine, std::shared_ptr<kelvo::DaemonClient> client);
  ~DaemonLink();  // closes the connection
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // The reply to `request`, whatever its case.
  Task<kelvo::Reply> request(kelvo::Request request);
  // The next pushed frame; none once the connection has ended. One reader at a time.
  Task<std::optional<kelvo::ServerFrame>> nextEvent();
  // Idempotent; waiting requests then fail.
  void close();

 private:
  Engine* engine_;
  std::shared_ptr<kelvo::DaemonClient> client_;
};

}  // namespace orvane
