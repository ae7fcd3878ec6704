#include "KelvoDaemon/backends.h"

#include <string>
#include <variant>

#include "agents/adapters.h"
#include "agents/ombrel_adapter.h"
#include "agents/remote.h"

namespace kelvo {

// The cloud backend takes its own sessions and every Ombrel agent, also in
// privacy mode, where its start refuses with a sentence the user can act on.
bool OmbrelBackend::handles(const Agent& agent) const {
  return std::holds_alternative<OriginOmbrel>(agent.origin) || agent.harness == Harness::ombrel;
}

std::shared_ptr<RunningTurn> OmbrelBackend::start(const async::Executor& ex, const TurnRequest& request,
                                                  const LaunchEnvironment& env) {
  if (request.privacy) throw AdapterError::unsupported(std::string(OmbrelAdapter::privacyRefusal));
  const auto& adapter = Adapters::adapter(Harness::ombrel);
  return TurnRunner::start(ex, adapter.launch(request, env), adapter.parser(request));
}

bool RemoteBackend::handles(const Agent& agent) const { return std::holds_alternative<OriginRemote>(agent.origin); }

std::shared_ptr<RunningTurn> RemoteBackend::start(const async::Executor& ex, const TurnRequest& request,
                                                  const LaunchEnvironment&) {
  if (!request.remoteHost) throw AdapterError::unsupported("This agent has no server.");
  // The adapter's own parser: a server's Codex must not be read against
  // this computer's session logs.
  auto parser = Adapters::adapter(request.candidate.harness).parser(request);
  return Remote::start(ex, request, *request.remoteHost, ssh, std::nullopt, std::move(parser), {}, keepAlive);
}

// Grok is a cloud-billed tool but runs as a local process like the others,
// so only Ombrel is left to the cloud backend.
bool LocalBackend::handles(const Agent& agent) const { return isLocal(agent.origin) && agent.harness != Harness::ombrel; }

std::shared_ptr<RunningTurn> LocalBackend::start(const async::Executor& ex, const TurnRequest& request,
                                                 const LaunchEnvironment& env) {
  const auto& adapter = Adapters::adapter(request.candidate.harness);
  LaunchSpec spec = adapter.launch(request, env);
  return TurnRunner::start(ex, spec, Adapters::parser(request, env.paths));
}

std::vector<std::shared_ptr<AgentFleetBackend>> defaultBackends() {
  return {std::make_shared<OmbrelBackend>(), std::make_shared<RemoteBackend>(), std::make_shared<LocalBackend>()};
}

}  // namespace kelvo
