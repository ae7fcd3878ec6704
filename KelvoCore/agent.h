#pragma once
// One conversation with an agent tool (or the Ombrel backend) about one piece
// of work in one folder; every further instruction is one more turn. The
// fleet state changes agents only by applying events. The phase the user
// sees, the last outcome and the place name are derived from the stored
// fields on every read and never stored or coded, so they cannot disagree
// with the turns they come from.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KelvoCore/enum_table.h"
#include "KelvoCore/fields.h"
#include "KelvoCore/json_value.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/turn.h"
#include "KelvoCore/typed_id.h"

namespace kelvo {

enum class AgentPhase { idle, working, needsYou, done, failed };

struct AgentPhaseRow {
  AgentPhase value;
  std::string_view name;
  std::string_view label;
};
inline constexpr AgentPhaseRow kAgentPhaseRows[] = {
    {AgentPhase::idle, "idle", "Idle"},
    {AgentPhase::working, "working", "Working"},
    {AgentPhase::needsYou, "needsYou", "Needs you"},
    {AgentPhase::done, "done", "Done"},
    {AgentPhase::failed, "failed", "Failed"},
};
constexpr auto enumNames(AgentPhase) { return std::span(kAgentPhaseRows); }
constexpr std::string_view label(AgentPhase p) { return rowOf(p).label; }

// Where an agent came from; with the harness it picks the backend that runs it.
struct OriginKelvo {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const OriginKelvo&, const OriginKelvo&) = default;
};
// Continues a tool session found on this computer, stored in this file.
struct OriginDiscovered {
  std::string path;
  static constexpr auto fields() { return std::tuple{field("path", &OriginDiscovered::path)}; }
  friend bool operator==(const OriginDiscovered&, const OriginDiscovered&) = default;
};
// Works on an ssh server; `host` is the server's host.
struct OriginRemote {
  std::string host;
  static constexpr auto fields() { return std::tuple{field("host", &OriginRemote::host)}; }
  friend bool operator==(const OriginRemote&, const OriginRemote&) = default;
};
struct OriginOmbrel {
  std::string session;
  static constexpr auto fields() { return std::tuple{field("session", &OriginOmbrel::session)}; }
  friend bool operator==(const OriginOmbrel&, const OriginOmbrel&) = default;
};

using Origin = std::variant<OriginKelvo, OriginDiscovered, OriginRemote, OriginOmbrel>;
constexpr std::array<std::string_view, 4> caseNames(Tag<Origin>) { return {"kelvo", "discovered", "remote", "ombrel"}; }

constexpr bool isLocal(const Origin& origin) {
  return std::holds_alternative<OriginKelvo>(origin) || std::holds_alternative<OriginDiscovered>(origin);
}

struct Agent {
  AgentID id;
  std::string title;
  Harness harness = Harness::claudeCode;  // always candidate.harness
  Candidate candidate;
  std::string workspace;  // the folder on the server for a remote agent
  Origin origin;
  std::optional<std::string> sessionRef;  // the tool's own reference, to resume
  double createdAt = 0;
  double updatedAt = 0;
  std::vector<TurnRecord> turns;  // oldest first
  std::optional<TurnID> running;
  std::optional<QuestionID> openQuestion;
  bool unread = false;
  std::optional<std::string> activity;  // latest activity line of the running turn

  Agent() = default;  // for decoding
  // A new agent with no turns; created and updated `at`.
  Agent(AgentID id, std::string title, Candidate candidate, std::string workspace, Origin origin, double at);

  // An open question first, then a running turn; a read agent is idle; an
  // unread one shows how its last turn (only the last) ended.
  AgentPhase phase() const;
  // The outcome of the latest turn that has one, skipping a turn still
  // running; null when none has.
  const TurnOutcome* lastOutcome() const;
  // The last component of the workspace path: "/" for the root, "" for "".
  std::string workspaceName() const;
  // "box:app" for a remote agent, else the workspace name.
  std::string placeName() const;

  static constexpr auto fields() {
    return std::tuple{field("id", &Agent::id),
                      field("title", &Agent::title),
                      field("harness", &Agent::harness),
                      field("candidate", &Agent::candidate),
                      field("workspace", &Agent::workspace),
                      field("origin", &Agent::origin),
                      field("sessionRef", &Agent::sessionRef),
                      field("createdAt", &Agent::createdAt),
                      field("updatedAt", &Agent::updatedAt),
                      field("turns", &Agent::turns),
                      field("running", &Agent::running),
                      field("openQuestion", &Agent::openQuestion),
                      field("unread", &Agent::unread),
                      field("activity", &Agent::activity)};
  }
  friend bool operator==(const Agent&, const Agent&) = default;
};

// Coded once, in agent.cpp: agents travel in snapshots and events.
void kelvoEncode(json::Value& out, const Agent& agent);
void kelvoEncodeText(std::string& out, const Agent& agent);
void kelvoDecode(const json::Value& in, Agent& agent);

}  // namespace kelvo
