#pragma once
// The application's end of the socket protocol. Each request goes out as a
// ClientFrame under the next id (1, 2, ...; never reused) and its caller
// waits until the `reply` frame with that id comes back; every other frame
// (pushed events and activity lines) goes, in arrival order, to one stream.
//  - The waiter is registered before a byte is written, so a reply can never
//    arrive before its waiter. A reply nobody waits for (a second answer, or
//    id -1 for a line the daemon could not read) and a line that does not
//    decode are dropped.
//  - When the connection ends, every waiting request throws
//    SocketError Sys("daemon closed the connection", EPIPE) and the stream
//    ends. The client never reconnects: its owner builds a new one.
//  - No time limit: a caller that needs one races the request against its
//    own clock (the health probe does) and closes the client.
//  - Reads lines of up to 256 MiB: the snapshot reply is one line that grows
//    with the fleet's history.
// Serialised owner: the waiter table and the stream live on one strand.
// g++ 12: pass a named Request to `request`, never a temporary inside the
// co_await expression.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "KelvoCore/async.h"
#include "KelvoCore/line_transport.h"
#include "KelvoCore/protocol.h"

namespace kelvo {

inline constexpr std::string_view kDaemonClosedConnection = "daemon closed the connection";

class DaemonClient {
 public:
  // Connects to the daemon's socket file; throws the transport's SocketError
  // (Sys "connect" when nothing listens there).
  DaemonClient(const async::Executor& executor, const std::string& socket, size_t maxLine = LineClient::maxLine);
  // Closes the connection; waiting requests fail.
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // The daemon's reply to `request`. Throws what encoding or writing threw,
  // or the "daemon closed the connection" error.
  async::awaitable<Reply> request(const Request& request);

  // The next pushed frame (`event` or `activity`); none once the connection
  // has ended. One consumer at a time.
  async::awaitable<std::optional<ServerFrame>> nextEvent();

  // The daemon's pid as the kernel reported it.
  std::optional<int32_t> peerPID() const;

  // Idempotent; waiting requests then fail through the reader.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvo
