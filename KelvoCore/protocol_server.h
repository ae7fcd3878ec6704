#pragma once
// The daemon's end of one connection: lines in, door checks, the handler's
// reply out under the frame's id.
//  - Requests of one connection are answered one at a time, in line order;
//    each reply is written before the next line is read, so a slow request
//    (a permission waiting for the person) holds back the later ones.
//  - A handler's UserError becomes an `error` reply with its sentence; any
//    other failure is logged and answered with kRequestFailed. A reply that
//    cannot be encoded is answered the same way. The connection stays open.
//  - Refusals and failures are logged, each request only through
//    `describe`, which keeps API keys and prompts out of the log.
// Subscription order: the handler of `subscribe` registers the connection
// in `Subscribers` and encodes the fleet state in one serialised step, then
// returns the snapshot. Once a whole-state reply is written, the heap's
// freed pages go back to the system (handBackPassingPeak).
// `hello` needs neither the door's view of the running turns nor the
// handler's state: it is answered without either, as the cheapest round
// trip a client can make. Frames pushed from then on may reach the client
// before that reply; the client orders them by `seq` (SubscriptionFeed).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/async.h"
#include "KelvoCore/line_transport.h"
#include "KelvoCore/request_door.h"

namespace kelvo {

inline constexpr std::string_view kRequestFailed = "The daemon could not carry out this request.";

struct RequestContext {
  std::shared_ptr<LineConnection> connection;  // the asker's: `subscribe` registers it
  PeerStanding peer;
};

// The daemon's side of the protocol (the fleet).
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The processes of the running agent turns, read for each request.
  virtual async::awaitable<std::vector<TurnProcess>> runningTurns() = 0;
  // The reply to a request that passed the door.
  virtual async::awaitable<Reply> handle(const Request& request, const RequestContext& context) = 0;
  // The whole reply line, under `id`, to `snapshot` or `subscribe`: the
  // handler encodes its state where it lives rather than copying it into a
  // Reply first. By default, `handle`'s reply encoded.
  virtual async::awaitable<std::string> handleWholeState(int64_t id, const Request& request,
                                                         const RequestContext& context);
};

// The line of encodeFrame(FrameReply{id, ReplySnapshot{state}}), written
// from the state itself: a reply holding the whole state would first copy
// all of it.
std::string encodeSnapshotFrame(int64_t id, const FleetState& state);

// Serves `connection` until the peer closes it or a write fails, then
// closes it. Never throws.
async::awaitable<void> serveConnection(std::shared_ptr<LineConnection> connection, RequestHandler& handler,
                                       ProcessTree::ParentLookup parentOf = ProcessTree::parent);

// The subscribed connections. Each is registered once however often it
// subscribes; a pushed frame is encoded once and queued to every open one
// without waiting; closed ones are forgotten. Not locked: its owner (the
// fleet) serialises every call.
class Subscribers {
 public:
  // False when the connection was already registered.
  bool add(const std::shared_ptr<LineConnection>& connection);
  // Throws json::EncodeError for a frame that cannot be written.
  void push(const ServerFrame& frame);
  // The event frame around an envelope's journal line (one without a line
  // feed, as the journal writes them), which every connection shares.
  void pushEvent(std::shared_ptr<const std::string> envelopeLine);
  // Registered connections that are still open.
  size_t count();

 private:
  void prune();
  std::vector<std::weak_ptr<LineConnection>> connections_;
};

}  // namespace kelvo
