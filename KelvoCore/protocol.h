#pragma once
// The vocabulary of the daemon's socket: one JSON frame per line.
//  - A client writes `ClientFrame`s {"id": n, "request": {...}}; the daemon
//    answers each readable one with exactly one `reply` frame of the same id,
//    in line order per connection. Ids only need to be unique among a
//    client's waiting requests; -1 is the daemon's, for a line it could not
//    read.
//  - Subscribed connections also carry pushed `event` frames (journalled
//    envelopes) and `activity` frames, between replies at any point.
//  - Every enum here codes as {"caseName": {payload}}, an unlabelled payload
//    under "_0" / "_1"; exactly one key must name a case, others are ignored.
// Requests carry prompts and API keys: log them only through `describe`.
// The frame walks are compiled once, in protocol.cpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KelvoCore/errors.h"
#include "KelvoCore/event.h"
#include "KelvoCore/fields.h"
#include "KelvoCore/fleet_state.h"
#include "KelvoCore/helper_identity.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/question.h"
#include "KelvoCore/reports.h"
#include "KelvoCore/routing_rules.h"
#include "KelvoCore/routing_vocabulary.h"
#include "KelvoCore/server.h"
#include "KelvoCore/settings.h"
#include "KelvoCore/typed_id.h"

namespace kelvo {

// ---- requests ------------------------------------------------------------------

struct RequestHello {
  std::string client;   // who asks: "app" for the application's probe
  std::string version;  // the asker's product version
  static constexpr auto fields() {
    return std::tuple{field("client", &RequestHello::client), field("version", &RequestHello::version)};
  }
  friend bool operator==(const RequestHello&, const RequestHello&) = default;
};
// Cases without payload; the index keeps them distinct types.
template <int N>
struct RequestEmptyCase {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const RequestEmptyCase&, const RequestEmptyCase&) = default;
};
using RequestSnapshot = RequestEmptyCase<1>;
using RequestSubscribe = RequestEmptyCase<2>;  // the snapshot, then the pushed frames
using RequestDoctor = RequestEmptyCase<13>;
using RequestWeek = RequestEmptyCase<14>;
using RequestSessions = RequestEmptyCase<15>;  // sessions on disk that no agent took up

template <int N>
struct RequestAskCase {
  Ask _0;
  static constexpr auto fields() { return std::tuple{field("_0", &RequestAskCase::_0)}; }
  friend bool operator==(const RequestAskCase&, const RequestAskCase&) = default;
};
using RequestRoute = RequestAskCase<3>;  // a preview: nothing starts
using RequestAsk = RequestAskCase<4>;

struct RequestAnswer {
  Answer _0;
  static constexpr auto fields() { return std::tuple{field("_0", &RequestAnswer::_0)}; }
  friend bool operator==(const RequestAnswer&, const RequestAnswer&) = default;
};
// Takes back the answer queued for that question.
struct RequestUndo {
  QuestionID _0;
  static constexpr auto fields() { return std::tuple{field("_0", &RequestUndo::_0)}; }
  friend bool operator==(const RequestUndo&, const RequestUndo&) = default;
};
struct RequestOverride {
  AgentID agent;
  Candidate candidate;
  static constexpr auto fields() {
    return std::tuple{field("agent", &RequestOverride::agent), field("candidate", &RequestOverride::candidate)};
  }
  friend bool operator==(const RequestOverride&, const RequestOverride&) = default;
};

template <int N>
struct RequestAgentCase {
  AgentID _0;
  static constexpr auto fields() { return std::tuple{field("_0", &RequestAgentCase::_0)}; }
  friend bool operator==(const RequestAgentCase&, const RequestAgentCase&) = default;
};
using RequestSeen = RequestAgentCase<8>;
using RequestStop = RequestAgentCase<9>;
using RequestRemove = RequestAgentCase<10>;

struct RequestSettings {
  Settings _0;  // replaces the settings whole
  static constexpr auto fields() { return std::tuple{field("_0", &RequestSettings::_0)}; }
  friend bool operator==(const RequestSettings&, const RequestSettings&) = default;
};
// Compiles a rules text; nothing is saved.
struct RequestCompileRules {
  std::string _0;
  static constexpr auto fields() { return std::tuple{field("_0", &RequestCompileRules::_0)}; }
  friend bool operator==(const RequestCompileRules&, const RequestCompileRules&) = default;
};
// Makes an agent of a session found on disk.
struct RequestAdopt {
  DiscoveredSession _0;
  static constexpr auto fields() { return std::tuple{field("_0", &RequestAdopt::_0)}; }
  friend bool operator==(const RequestAdopt&, const RequestAdopt&) = default;
};
struct RequestPermission {
  PermissionAsk _0;
  static constexpr auto fields() { return std::tuple{field("_0", &RequestPermission::_0)}; }
  friend bool operator==(const RequestPermission&, const RequestPermission&) = default;
};
// Saves the provider's key, or removes the saved one when `key` is absent.
struct RequestSetAPIKey {
  Provider provider = Provider::anthropic;
  std::optional<std::string> key;
  static constexpr auto fields() {
    return std::tuple{field("_0", &RequestSetAPIKey::provider), field("_1", &RequestSetAPIKey::key)};
  }
  friend bool operator==(const RequestSetAPIKey&, const RequestSetAPIKey&) = default;
};
// Checks a remote server, installing the connector there first when asked.
struct RequestCheckServer {
  Server server;
  bool install = false;
  static constexpr auto fields() {
    return std::tuple{field("_0", &RequestCheckServer::server), field("install", &RequestCheckServer::install)};
  }
  friend bool operator==(const RequestCheckServer&, const RequestCheckServer&) = default;
};

using Request = std::variant<RequestHello, RequestSnapshot, RequestSubscribe, RequestRoute, RequestAsk, RequestAnswer,
                             RequestUndo, RequestOverride, RequestSeen, RequestStop, RequestRemove, RequestSettings,
                             RequestCompileRules, RequestDoctor, RequestWeek, RequestSessions, RequestAdopt,
                             RequestPermission, RequestSetAPIKey, RequestCheckServer>;
constexpr std::array<std::string_view, 20> caseNames(Tag<Request>) {
  return {"hello",    "snapshot", "subscribe", "route",      "ask",       "answer",       "undo",
          "override", "seen",     "stop",      "remove",     "settings",  "compileRules", "doctor",
          "week",     "sessions", "adopt",     "permission", "setAPIKey", "checkServer"};
}

std::string_view caseName(const Request& request);

// The two requests a process started by an agent may send: `hello` and `permission`.
bool allowedFromAgents(const Request& request);

// A one-line form for logs: the case and its identifiers, never a prompt,
// rules text or API key ("setAPIKey anthropic (key redacted)").
std::string describe(const Request& request);

// ---- replies -------------------------------------------------------------------

struct ReplyOk {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const ReplyOk&, const ReplyOk&) = default;
};
struct ReplyHello {
  HelperIdentity _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ReplyHello::_0)}; }
  friend bool operator==(const ReplyHello&, const ReplyHello&) = default;
};
// The whole fleet state: one line that grows with history.
struct ReplySnapshot {
  FleetState _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ReplySnapshot::_0)}; }
  friend bool operator==(const ReplySnapshot&, const ReplySnapshot&) = default;
};
struct ReplyPlan {
  RoutePlan _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ReplyPlan::_0)}; }
  friend bool operator==(const ReplyPlan&, const ReplyPlan&) = default;
};
struct ReplyAsked {
  AgentID agent;  // the agent that takes the task
  RoutePlan plan;
  static constexpr auto fields() {
    return std::tuple{field("agent", &ReplyAsked::agent), field("plan", &ReplyAsked::plan)};
  }
  friend bool operator==(const ReplyAsked&, const ReplyAsked&) = default;
};
struct ReplyRules {
  std::vector<Rule> compiled;
  std::vector<std::string> unparsed;  // the lines that did not compile
  static constexpr auto fields() {
    return std::tuple{field("compiled", &ReplyRules::compiled), field("unparsed", &ReplyRules::unparsed)};
  }
  friend bool operator==(const ReplyRules&, const ReplyRules&) = default;
};
struct ReplyDoctor {
  DoctorReport _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ReplyDoctor::_0)}; }
  friend bool operator==(const ReplyDoctor&, const ReplyDoctor&) = default;
};
struct ReplyWeek {
  WeekReport _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ReplyWeek::_0)}; }
  friend bool operator==(const ReplyWeek&, const ReplyWeek&) = default;
};
struct ReplySessions {
  std::vector<DiscoveredSession> _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ReplySessions::_0)}; }
  friend bool operator==(const ReplySessions&, const ReplySessions&) = default;
};
struct ReplyAgent {
  AgentID _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ReplyAgent::_0)}; }
  friend bool operator==(const ReplyAgent&, const ReplyAgent&) = default;
};
struct ReplyPermission {
  PermissionVerdict _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ReplyPermission::_0)}; }
  friend bool operator==(const ReplyPermission&, const ReplyPermission&) = default;
};
struct ReplyServer {
  ServerReport _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ReplyServer::_0)}; }
  friend bool operator==(const ReplyServer&, const ReplyServer&) = default;
};
// A sentence for the person, shown unchanged.
struct ReplyError {
  std::string message;
  static constexpr auto fields() { return std::tuple{field("_0", &ReplyError::message)}; }
  friend bool operator==(const ReplyError&, const ReplyError&) = default;
};

using Reply = std::variant<ReplyOk, ReplyHello, ReplySnapshot, ReplyPlan, ReplyAsked, ReplyRules, ReplyDoctor,
                           ReplyWeek, ReplySessions, ReplyAgent, ReplyPermission, ReplyServer, ReplyError>;
constexpr std::array<std::string_view, 13> caseNames(Tag<Reply>) {
  return {"ok",   "hello",    "snapshot", "plan",       "asked",  "rules", "doctor",
          "week", "sessions", "agent",    "permission", "server", "error"};
}

std::string_view caseName(const Reply& reply);

// A reply of a kind its request does not list: the request failed.
class UnexpectedReply : public UserError {
 public:
  explicit UnexpectedReply(std::string_view kind);
};

// The reply as the case the caller expects: an `error` reply throws its
// sentence as a UserError, any other case throws UnexpectedReply.
template <class Case>
Case expectReply(Reply reply) {
  if (auto* c = std::get_if<Case>(&reply)) return std::move(*c);
  if (auto* e = std::get_if<ReplyError>(&reply)) throw UserError(e->message);
  throw UnexpectedReply(caseName(reply));
}

// ---- frames --------------------------------------------------------------------

struct ClientFrame {
  int64_t id = 0;
  Request request;
  static constexpr auto fields() {
    return std::tuple{field("id", &ClientFrame::id), field("request", &ClientFrame::request)};
  }
  friend bool operator==(const ClientFrame&, const ClientFrame&) = default;
};

// The answer to the client frame with that id.
struct FrameReply {
  int64_t id = 0;
  Reply reply;
  static constexpr auto fields() { return std::tuple{field("id", &FrameReply::id), field("_1", &FrameReply::reply)}; }
  friend bool operator==(const FrameReply&, const FrameReply&) = default;
};
// One journalled envelope, to subscribers.
struct FrameEvent {
  Envelope _0;
  static constexpr auto fields() { return std::tuple{field("_0", &FrameEvent::_0)}; }
  friend bool operator==(const FrameEvent&, const FrameEvent&) = default;
};
// What an agent is doing right now, to subscribers; not journalled. No text:
// the agent has no current activity line.
struct FrameActivity {
  AgentID agent;
  std::optional<std::string> text;
  static constexpr auto fields() {
    return std::tuple{field("agent", &FrameActivity::agent), field("text", &FrameActivity::text)};
  }
  friend bool operator==(const FrameActivity&, const FrameActivity&) = default;
};

using ServerFrame = std::variant<FrameReply, FrameEvent, FrameActivity>;
constexpr std::array<std::string_view, 3> caseNames(Tag<ServerFrame>) { return {"reply", "event", "activity"}; }

// The id the daemon answers a line under when it could not read the frame.
inline constexpr int64_t kUnreadableFrameID = -1;
inline constexpr std::string_view kUnreadableRequest = "Unreadable request.";

// One line each (no line feed). Encoding throws json::EncodeError (a number
// that is not finite); decoding throws json::DecodeError.
std::string encodeFrame(const ClientFrame& frame);
std::string encodeFrame(const ServerFrame& frame);
// What encodeFrame(FrameEvent{envelope}) writes before and after the
// envelope's own line as the journal holds it: a long answer is pushed
// without being encoded a second time. A frame is an object of its one
// case, and an event's case holds only the envelope, so nothing is sorted
// around it.
inline constexpr std::string_view kEventFrameOpen = R"({"event":{"_0":)", kEventFrameClose = "}}";
ClientFrame decodeClientFrame(std::string_view line);
ServerFrame decodeServerFrame(std::string_view line);

}  // namespace kelvo
