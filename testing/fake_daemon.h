#pragma once
// A daemon played by a test, on a socket of its own, for what the real
// kelvod cannot be made to do: answer `subscribe` with something other than
// a snapshot, push envelopes the snapshot already holds, never answer, or
// close a connection while a request waits. It runs on its own io thread;
// every call here may be made from the test's thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/protocol.h"

namespace kelvo::testing {

class FakeDaemon {
 public:
  // The reply to one request; none leaves it unanswered.
  using Answer = std::function<std::optional<Reply>(const Request&)>;

  // Listens on `socket` at once. By default `subscribe` gets a snapshot of
  // `setSnapshot`'s state and every other request `ok`.
  explicit FakeDaemon(std::string socket);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  void setSnapshot(FleetState state);
  // Another reply to `subscribe` than the snapshot; none restores it.
  void setSubscribeReply(std::optional<Reply> reply);
  // Decides every request but `subscribe`.
  void setAnswer(Answer answer);

  // To every subscribed connection.
  void push(const ServerFrame& frame);
  // Closes every open connection; the socket keeps listening.
  void dropConnections();

  // Every request received, in order, and how many connections subscribed.
  std::vector<Request> requests() const;
  size_t subscriptions() const;
  size_t connections() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelvo::testing
