/*
 * Runs the request loop of one connection and keeps the list of connections that receive pushed
 * frames. Each line read goes to `answer`, which parses it, has the door judge any request but
 * `hello` by the peer's standing, and then calls the handler. What `handle` or `handleWholeState`
 * throws as a standard exception becomes a reply line under the frame's id; an exception that gets
 * past those catches ends the loop. `Subscribers` works apart from the loop: it holds weak
 * pointers and drops dead entries at the start of each public call.
 */
#include "KelvoCore/protocol_server.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "KelvoCore/heap_reserve.h"
#include "KelvoCore/json.h"
#include "KelvoCore/log.h"

namespace kelvo {
namespace {

using async::awaitable;

constexpr std::string_view kLog = "socket";

std::string fromPeer(const std::optional<int32_t>& pid) {
  return pid ? " from pid " + std::to_string(*pid) : std::string(" from an unknown pid");
}

// Carries only the fixed sentence; the callers log the cause first, so its detail stays on the
// daemon's side.
FrameReply failed(int64_t id) { return FrameReply{id, ReplyError{std::string(kRequestFailed)}}; }

// The reply to one readable frame that passed the door.
awaitable<FrameReply> handled(const ClientFrame& frame, const RequestContext& context, RequestHandler& handler) {
  try {
    Reply reply = co_await handler.handle(frame.request, context);
    co_return FrameReply{frame.id, std::move(reply)};
  } catch (const UserError& e) {
    // Only a UserError's own sentence reaches the peer; the general catch below sends the fixed
    // one instead.
    co_return FrameReply{frame.id, ReplyError{e.sentence()}};
  } catch (const std::exception& e) {
    log::error(kLog, describe(frame.request) + " failed: " + e.what());
    co_return failed(frame.id);
  }
}

// A request answered with the whole state, as one line.
bool wantsWholeState(const Request& request) {
  return std::holds_alternative<RequestSnapshot>(request) || std::holds_alternative<RequestSubscribe>(request);
}

// A reply that cannot be written (a number that is not finite) still
// answers its id.
std::string encoded(FrameReply reply) {
  // Taken before the try because `reply` is moved from inside it, and the catch still needs the
  // id.
  const int64_t id = reply.id;
  try {
    return encodeFrame(ServerFrame(std::move(reply)));
  } catch (const json::EncodeError& e) {
    log::error(kLog, std::string("a reply could not be encoded: ") + e.what());
    // This second encoding holds just an integer and a fixed string, so the number that stopped
    // the first cannot recur.
    return encodeFrame(ServerFrame(failed(id)));
  }
}

// Yields a finished line where `handled` yields a reply, so errors are encoded here as well. The
// last two catches only log, then fall through to the shared failure line at the end.
awaitable<std::string> handledWhole(const ClientFrame& frame, const RequestContext& context,
                                    RequestHandler& handler) {
  try {
    auto answering = handler.handleWholeState(frame.id, frame.request, context);
    std::string line = co_await std::move(answering);
    co_return line;
  } catch (const UserError& e) {
    co_return encoded(FrameReply{frame.id, ReplyError{e.sentence()}});
  } catch (const json::EncodeError& e) {
    log::error(kLog, std::string("a reply could not be encoded: ") + e.what());
  } catch (const std::exception& e) {
    log::error(kLog, describe(frame.request) + " failed: " + e.what());
  }
  co_return encoded(failed(frame.id));
}

// The reply line to one line from the peer; `wholeState` when it carries
// the whole state.
struct Answered {
  std::string line;
  bool wholeState = false;
};

// The parameters are references held across suspensions: the caller must keep them alive until the
// result is awaited, as `serveConnection` does with its locals.
awaitable<Answered> answer(const std::string& line, const std::shared_ptr<LineConnection>& connection,
                              RequestHandler& handler, const ProcessTree::ParentLookup& parentOf) {
  auto read = readAtDoor(line);
  if (auto* unreadable = std::get_if<FrameReply>(&read)) {
    log::info(kLog, "unreadable request" + fromPeer(connection->peerPID()) + ": " + unreadableReason(line));
    co_return Answered{encoded(std::move(*unreadable))};
  }
  // Refers into `read`, which must stay untouched until the handler is done with the frame.
  const auto& frame = std::get<ClientFrame>(read);
  // The door passes `hello` from any peer, agents included: its standing,
  // which reads /proc for every ancestor, would change nothing.
  if (!std::holds_alternative<RequestHello>(frame.request)) {
    std::vector<TurnProcess> running;
    // A peer without a pid cannot be matched to a turn, so the handler is not asked and the list
    // stays empty.
    if (connection->peerPID()) running = co_await handler.runningTurns();
    RequestContext context{connection, standingOf(connection->peerPID(), running, parentOf)};
    if (auto refusal = doorRefusal(frame.request, context.peer)) {
      log::info(kLog, "refused " + describe(frame.request) + fromPeer(connection->peerPID()));
      co_return Answered{encoded(FrameReply{frame.id, std::move(*refusal)})};
    }
    if (wantsWholeState(frame.request)) {
      std::string whole = co_await handledWhole(frame, context, handler);
      co_return Answered{std::move(whole), true};
    }
    FrameReply reply = co_await handled(frame, context, handler);
    co_return Answered{encoded(std::move(reply))};
  }
  // A standing that was not read: the handler of `hello` looks at none.
  RequestContext context{connection, PeerStanding{connection->peerPID().has_value(), {}}};
  FrameReply reply = co_await handled(frame, context, handler);
  co_return Answered{encoded(std::move(reply))};
}

}  // namespace

// The connection and the lookup are taken by value, so the coroutine owns them while suspended;
// `handler` is a reference and must outlive it.
awaitable<void> serveConnection(std::shared_ptr<LineConnection> connection, RequestHandler& handler,
                                ProcessTree::ParentLookup parentOf) {
  try {
    for (;;) {
      auto line = co_await connection->readLine();
      if (!line) break;
      Answered out = co_await answer(*line, connection, handler, parentOf);
      co_await connection->send(std::move(out.line));
      // Comes after the awaited send, once the long line is written. Moving `out.line` left this
      // flag intact.
      if (out.wholeState) handBackPassingPeak();
    }
  } catch (const std::exception& e) {
    // A read over the limit or a failed write: the connection is done.
    log::info(kLog, std::string("connection ended: ") + e.what());
  }
  // Reached after a normal end and after a caught exception alike.
  connection->close();
}

std::string encodeSnapshotFrame(int64_t id, const FleetState& state) {
  // {"reply":{"id":ID,"_1":{"snapshot":{"_0":STATE}}}}: the tagged unions
  // and records around the state, by the coding rules.
  const std::string body = json::encode(state);
  const std::string head = R"({"reply":{"id":)" + std::to_string(id) + R"(,"_1":{"snapshot":{"_0":)";
  // Closes the four objects that `head` opens: with id 7 the line starts
  // {"reply":{"id":7,"_1":{"snapshot":{"_0": and the state follows.
  constexpr std::string_view tail = "}}}}";
  std::string line;
  // Reserving the exact total lets the three appends run without reallocating and copying a long
  // state.
  line.reserve(head.size() + body.size() + tail.size());
  ((line += head) += body) += tail;
  return line;
}

awaitable<std::string> RequestHandler::handleWholeState(int64_t id, const Request& request,
                                                        const RequestContext& context) {
  // Exceptions from here, including an EncodeError from the last line, are left to `handledWhole`.
  auto answering = handle(request, context);
  Reply reply = co_await std::move(answering);
  co_return encodeFrame(ServerFrame(FrameReply{id, std::move(reply)}));
}

bool Subscribers::add(const std::shared_ptr<LineConnection>& connection) {
  prune();
  for (const auto& known : connections_)
    if (known.lock() == connection) return false;
  connections_.push_back(connection);
  return true;
}

void Subscribers::push(const ServerFrame& frame) {
  prune();
  // With no subscriber nothing is encoded, so an unwritable frame throws only when someone would
  // receive it, and then before any connection has queued it.
  if (connections_.empty()) return;
  const std::string line = encodeFrame(frame);
  for (const auto& known : connections_)
    if (auto connection = known.lock()) connection->enqueue(line);
}

// Queues three pieces per connection, in order: for an envelope line E the peer reads
// {"event":{"_0":E}}. The middle piece is the shared string, so its text must not change once
// pushed.
void Subscribers::pushEvent(std::shared_ptr<const std::string> envelopeLine) {
  prune();
  for (const auto& known : connections_)
    if (auto connection = known.lock())
      connection->enqueue(std::string(kEventFrameOpen), envelopeLine, std::string(kEventFrameClose));
}

size_t Subscribers::count() {
  prune();
  return connections_.size();
}

void Subscribers::prune() {
  std::erase_if(connections_, [](const std::weak_ptr<LineConnection>& known) {
    auto connection = known.lock();
    // Both tests are needed: a closed connection can still be held elsewhere, for instance by its
    // serving coroutine, and would then still lock.
    return !connection || connection->closed();
  });
}

}  // namespace kelvo
