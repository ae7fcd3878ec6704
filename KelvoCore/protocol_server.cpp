#include "KelvoCore/protocol_server.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "KelvoCore/json.h"
#include "KelvoCore/log.h"

namespace kelvo {
namespace {

using async::awaitable;

constexpr std::string_view kLog = "socket";

std::string fromPeer(const std::optional<int32_t>& pid) {
  return pid ? " from pid " + std::to_string(*pid) : std::string(" from an unknown pid");
}

FrameReply failed(int64_t id) { return FrameReply{id, ReplyError{std::string(kRequestFailed)}}; }

// The reply to one readable frame that passed the door.
awaitable<FrameReply> handled(const ClientFrame& frame, const RequestContext& context, RequestHandler& handler) {
  try {
    Reply reply = co_await handler.handle(frame.request, context);
    co_return FrameReply{frame.id, std::move(reply)};
  } catch (const UserError& e) {
    co_return FrameReply{frame.id, ReplyError{e.sentence()}};
  } catch (const std::exception& e) {
    log::error(kLog, describe(frame.request) + " failed: " + e.what());
    co_return failed(frame.id);
  }
}

awaitable<FrameReply> answer(const std::string& line, const std::shared_ptr<LineConnection>& connection,
                             RequestHandler& handler, const ProcessTree::ParentLookup& parentOf) {
  auto read = readAtDoor(line);
  if (auto* unreadable = std::get_if<FrameReply>(&read)) {
    log::info(kLog, "unreadable request" + fromPeer(connection->peerPID()) + ": " + unreadableReason(line));
    co_return *unreadable;
  }
  const auto& frame = std::get<ClientFrame>(read);
  std::vector<TurnProcess> running;
  if (connection->peerPID()) running = co_await handler.runningTurns();
  RequestContext context{connection, standingOf(connection->peerPID(), running, parentOf)};
  if (auto refusal = doorRefusal(frame.request, context.peer)) {
    log::info(kLog, "refused " + describe(frame.request) + fromPeer(connection->peerPID()));
    co_return FrameReply{frame.id, std::move(*refusal)};
  }
  co_return co_await handled(frame, context, handler);
}

// A reply that cannot be written (a number that is not finite) still
// answers its id.
std::string encoded(FrameReply reply) {
  const int64_t id = reply.id;
  try {
    return encodeFrame(ServerFrame(std::move(reply)));
  } catch (const json::EncodeError& e) {
    log::error(kLog, std::string("a reply could not be encoded: ") + e.what());
    return encodeFrame(ServerFrame(failed(id)));
  }
}

}  // namespace

awaitable<void> serveConnection(std::shared_ptr<LineConnection> connection, RequestHandler& handler,
                                ProcessTree::ParentLookup parentOf) {
  try {
    while (auto line = co_await connection->readLine()) {
      FrameReply reply = co_await answer(*line, connection, handler, parentOf);
      std::string out = encoded(std::move(reply));
      co_await connection->send(std::move(out));
    }
  } catch (const std::exception& e) {
    // A read over the limit or a failed write: the connection is done.
    log::info(kLog, std::string("connection ended: ") + e.what());
  }
  connection->close();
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
  if (connections_.empty()) return;
  const std::string line = encodeFrame(frame);
  for (const auto& known : connections_)
    if (auto connection = known.lock()) connection->enqueue(line);
}

size_t Subscribers::count() {
  prune();
  return connections_.size();
}

void Subscribers::prune() {
  std::erase_if(connections_, [](const std::weak_ptr<LineConnection>& known) {
    auto connection = known.lock();
    return !connection || connection->closed();
  });
}

}  // namespace kelvo
