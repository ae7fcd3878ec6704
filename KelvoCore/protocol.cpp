#include "KelvoCore/protocol.h"

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

template <class V>
std::string_view nameOf(const V& value) {
  static constexpr auto names = caseNames(Tag<V>{});
  return names[value.index()];
}

// Identifiers come from the peer: printable ASCII only, and short, so a log
// line cannot be split or flooded by them.
std::string loggable(std::string_view text) {
  constexpr size_t kMaxBytes = 80;
  std::string out;
  for (char c : text.substr(0, kMaxBytes)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > kMaxBytes) out += "...";
  return out;
}

// The identifiers a request names, for its log line.
std::string identifiers(const Request& request) {
  if (auto* r = std::get_if<RequestUndo>(&request)) return r->_0.rawValue;
  if (auto* r = std::get_if<RequestAnswer>(&request)) return r->_0.question.rawValue;
  if (auto* r = std::get_if<RequestOverride>(&request)) return r->agent.rawValue;
  if (auto* r = std::get_if<RequestSeen>(&request)) return r->_0.rawValue;
  if (auto* r = std::get_if<RequestStop>(&request)) return r->_0.rawValue;
  if (auto* r = std::get_if<RequestRemove>(&request)) return r->_0.rawValue;
  if (auto* r = std::get_if<RequestPermission>(&request)) return r->_0.agent.rawValue + " " + r->_0.turn.rawValue;
  if (auto* r = std::get_if<RequestCheckServer>(&request)) return r->server.name;
  if (auto* r = std::get_if<RequestAdopt>(&request)) return r->_0.id();
  return {};
}

}  // namespace

std::string_view caseName(const Request& request) { return nameOf(request); }
std::string_view caseName(const Reply& reply) { return nameOf(reply); }

bool allowedFromAgents(const Request& request) {
  return std::holds_alternative<RequestHello>(request) || std::holds_alternative<RequestPermission>(request);
}

std::string describe(const Request& request) {
  std::string line(caseName(request));
  if (auto* key = std::get_if<RequestSetAPIKey>(&request)) {
    line += " ";
    line += json::rawName(key->provider);
    line += key->key ? " (key redacted)" : " (remove key)";
    return line;
  }
  if (auto ids = identifiers(request); !ids.empty()) line += " " + loggable(ids);
  return line;
}

UnexpectedReply::UnexpectedReply(std::string_view kind)
    : UserError("The daemon answered with an unexpected \"" + std::string(kind) + "\" reply.") {}

std::string encodeFrame(const ClientFrame& frame) { return json::encode(frame); }
std::string encodeFrame(const ServerFrame& frame) { return json::encode(frame); }
ClientFrame decodeClientFrame(std::string_view line) { return json::decode<ClientFrame>(line); }
ServerFrame decodeServerFrame(std::string_view line) { return json::decode<ServerFrame>(line); }

}  // namespace kelvo
