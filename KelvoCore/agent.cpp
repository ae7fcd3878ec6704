#include "KelvoCore/agent.h"

#include "KelvoCore/json.h"
#include "KelvoCore/server.h"

namespace kelvo {

Agent::Agent(AgentID id, std::string title, Candidate candidate, std::string workspace, Origin origin, double at)
    : id(std::move(id)), title(std::move(title)), harness(candidate.harness), candidate(std::move(candidate)),
      workspace(std::move(workspace)), origin(std::move(origin)), createdAt(at), updatedAt(at) {}

AgentPhase Agent::phase() const {
  if (openQuestion) return AgentPhase::needsYou;
  if (running) return AgentPhase::working;
  if (!unread || turns.empty() || !turns.back().outcome) return AgentPhase::idle;
  return isSuccess(turns.back().outcome->status) ? AgentPhase::done : AgentPhase::failed;
}

const TurnOutcome* Agent::lastOutcome() const {
  for (auto it = turns.rbegin(); it != turns.rend(); ++it)
    if (it->outcome) return &*it->outcome;
  return nullptr;
}

std::string Agent::workspaceName() const {
  const size_t end = workspace.find_last_not_of('/');
  if (end == std::string::npos) return workspace.empty() ? "" : "/";
  const size_t slash = workspace.rfind('/', end);
  const size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return workspace.substr(begin, end + 1 - begin);
}

std::string Agent::placeName() const {
  if (const auto* remote = std::get_if<OriginRemote>(&origin))
    return Server::defaultName(remote->host) + ":" + workspaceName();
  return workspaceName();
}

void kelvoEncode(json::Value& out, const Agent& agent) { json::writeFields(out, agent); }
void kelvoEncodeText(std::string& out, const Agent& agent) { json::writeFieldsText(out, agent); }

void kelvoDecode(const json::Value& in, Agent& agent) {
  Agent read;
  json::readFields(in, read);
  agent = std::move(read);
}

}  // namespace kelvo
