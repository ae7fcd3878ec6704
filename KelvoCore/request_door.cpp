#include "KelvoCore/request_door.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <set>

#include "KelvoCore/brand.h"
#include "KelvoCore/json_fault.h"

namespace kelvo {

bool PeerStanding::speaksFor(const AgentID& agent, const TurnID& turn) const {
  return pidKnown && std::find(turns.begin(), turns.end(), std::pair(agent, turn)) != turns.end();
}

namespace {

// Left the turn's tree (reparented) but not its group or session, or was
// adopted by the daemon as an orphan, or is one of its other children.
bool startedByDaemon(int32_t peer, const std::set<int32_t>& groups, const ProcessTree::ParentLookup& parentOf,
                     const ProcessTree::StatusLookup& statusOf, int32_t daemon) {
  if (const auto s = statusOf(peer); s && (groups.contains(s->group) || groups.contains(s->session))) return true;
  if (peer == daemon) return false;
  const auto up = parentOf(peer);
  return up && ProcessTree::descends(*up, {daemon}, parentOf);
}

}  // namespace

PeerStanding standingOf(std::optional<int32_t> peerPID, const std::vector<TurnProcess>& running,
                        const ProcessTree::ParentLookup& parentOf, const ProcessTree::StatusLookup& statusOf,
                        std::optional<int32_t> daemon) {
  if (!peerPID) return PeerStanding{false, {}};
  PeerStanding standing;
  std::set<int32_t> pids;
  for (const auto& t : running) pids.insert(t.pid);
  // One walk answers the common case, a peer that descends from no turn.
  if (!ProcessTree::descends(*peerPID, pids, parentOf)) {
    standing.startedByDaemon =
        startedByDaemon(*peerPID, pids, parentOf, statusOf, daemon.value_or(static_cast<int32_t>(::getpid())));
    return standing;
  }
  for (const auto& t : running)
    if (ProcessTree::descends(*peerPID, {t.pid}, parentOf)) standing.turns.emplace_back(t.agent, t.turn);
  return standing;
}

std::string agentRefusalText() { return "A running agent cannot send this to " + std::string(Brand::name) + "."; }

DoorRead readAtDoor(std::string_view line) {
  try {
    return decodeClientFrame(line);
  } catch (const std::exception&) {
    // Any failure inside the request loses the id with it.
    return FrameReply{kUnreadableFrameID, ReplyError{std::string(kUnreadableRequest)}};
  }
}

std::string unreadableReason(std::string_view line) {
  return json::faultOf<ClientFrame>(line).value_or("unreadable for another reason");
}

std::optional<Reply> doorRefusal(const Request& request, const PeerStanding& peer) {
  if (peer.isAgentProcess() && !allowedFromAgents(request)) return ReplyError{agentRefusalText()};
  if (auto* permission = std::get_if<RequestPermission>(&request)) {
    if (!peer.speaksFor(permission->_0.agent, permission->_0.turn))
      return ReplyPermission{PermissionVerdict{false, std::string(kNotFromThatTurn)}};
  }
  return std::nullopt;
}

}  // namespace kelvo
