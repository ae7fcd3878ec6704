#pragma once
// The checks every line from a peer passes before the daemon acts on it.
//  - A line that is not a readable client frame is answered under id -1 with
//    "Unreadable request."; the connection stays open.
//  - A process started by a running agent turn (the peer descends from the
//    turn's process) may send only `hello` and `permission`; it could
//    otherwise answer its own questions or change the settings. So may a
//    process that left the turn's tree but not its process group or
//    session, and any other process the daemon started: the daemon adopts
//    orphans of its tools (it is their subreaper), so a tool's child that
//    called setsid and lost its parent still descends from the daemon.
//  - A `permission` must come from a descendant of the very turn it names,
//    while that turn runs; otherwise it is refused with a verdict.
//  - Fail closed: a peer whose pid the kernel did not report (another pid
//    namespace) counts as an agent process that speaks for no turn.
// Pure apart from the parent lookups, which read /proc by default; ancestry
// is read at each request, since turns start and end while a peer stays.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "KelvoCore/process_tree.h"
#include "KelvoCore/protocol.h"

namespace kelvo {

// A running agent turn and the process it started.
struct TurnProcess {
  AgentID agent;
  TurnID turn;
  int32_t pid = 0;
  friend bool operator==(const TurnProcess&, const TurnProcess&) = default;
};

// Where a peer stands against the running turns at one moment.
struct PeerStanding {
  bool pidKnown = true;
  // The running turns whose process the peer is, or descends from.
  std::vector<std::pair<AgentID, TurnID>> turns;
  // In a running turn's process group or session, or a descendant of the
  // daemon, without descending from a turn: an agent process that speaks
  // for no turn.
  bool startedByDaemon = false;

  bool isAgentProcess() const { return !pidKnown || !turns.empty() || startedByDaemon; }
  bool speaksFor(const AgentID& agent, const TurnID& turn) const;
  friend bool operator==(const PeerStanding&, const PeerStanding&) = default;
};

// `daemon` is the serving process (none: this one); a peer that is the
// daemon itself is not its own descendant.
PeerStanding standingOf(std::optional<int32_t> peerPID, const std::vector<TurnProcess>& running,
                        const ProcessTree::ParentLookup& parentOf = ProcessTree::parent,
                        const ProcessTree::StatusLookup& statusOf = ProcessTree::status,
                        std::optional<int32_t> daemon = std::nullopt);

inline constexpr std::string_view kNotFromThatTurn = "This request did not come from that turn.";
// "A running agent cannot send this to Orvane."
std::string agentRefusalText();

// A readable frame; the door's checks come next.
using DoorRead = std::variant<ClientFrame, FrameReply>;
// The frame, or the reply under id -1 when the line cannot be read.
DoorRead readAtDoor(std::string_view line);
// Why a line that `readAtDoor` could not read is unreadable, for the log:
// the field and what was wrong with it, never the line's text (it may hold
// a key).
std::string unreadableReason(std::string_view line);

// The reply that refuses `request` from this peer; none when it may pass.
std::optional<Reply> doorRefusal(const Request& request, const PeerStanding& peer);

}  // namespace kelvo
