// A line from any local process on the daemon's socket: the door, then the
// frame decoder. Whatever the door lets in must survive the door's checks
// and its log form, and must read back the same after encoding; the client
// side's decoder of daemon lines gets the same bytes.
#include <optional>
#include <variant>

#include "KelvoCore/json.h"
#include "KelvoCore/protocol.h"
#include "KelvoCore/request_door.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

namespace {

const PeerStanding kPeers[] = {
    PeerStanding{},                                               // the app
    PeerStanding{false, {}},                                      // another pid namespace
    PeerStanding{true, {{AgentID("agent-1"), TurnID("turn-1")}}}, // inside a running turn
};

void checkRequest(const ClientFrame& frame) {
  (void)describe(frame.request);
  (void)caseName(frame.request);
  for (const auto& peer : kPeers) {
    auto refusal = doorRefusal(frame.request, peer);
    if (peer.isAgentProcess() && !allowedFromAgents(frame.request)) fuzz::require(refusal.has_value(), "agents are refused");
  }
  std::string line;
  try {
    line = encodeFrame(frame);
  } catch (const json::EncodeError&) {
    fuzz::require(false, "a decoded frame encodes");
  }
  ClientFrame again;
  try {
    again = decodeClientFrame(line);
  } catch (const json::DecodeError&) {
    fuzz::require(false, "an encoded frame decodes");
  }
  fuzz::require(again == frame, "a frame reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = fuzz::bytes(data, size);
  DoorRead read = readAtDoor(line);
  if (auto* frame = std::get_if<ClientFrame>(&read)) {
    checkRequest(*frame);
  } else {
    fuzz::require(std::get<FrameReply>(read).id == kUnreadableFrameID, "an unreadable line is answered under -1");
    try {
      (void)decodeClientFrame(line);
      fuzz::require(false, "the door and the decoder agree");
    } catch (const json::DecodeError&) {
    }
  }
  try {
    ServerFrame frame = decodeServerFrame(line);
    (void)encodeFrame(frame);
  } catch (const json::DecodeError&) {
  } catch (const json::EncodeError&) {
  }
  return 0;
}
