/*
 * Three backends that claim no agent and start no turn: handles is false whatever the agent, and
 * start throws UserError with kNotBuiltYet instead of returning a run. defaultBackends supplies
 * one of each.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

bool OmbrelBackend::handles(const Agent&) const { return false; }

std::shared_ptr<RunningTurn> OmbrelBackend::start(const async::Executor&, const TurnRequest&, const LaunchEnvironment&) { throw UserError(std::string(kNotBuiltYet)); }

bool RemoteBackend::handles(const Agent&) const { return false; }

std::shared_ptr<RunningTurn> RemoteBackend::start(const async::Executor&, const TurnRequest&, const LaunchEnvironment&) { throw UserError(std::string(kNotBuiltYet)); }

bool LocalBackend::handles(const Agent&) const { return false; }

std::shared_ptr<RunningTurn> LocalBackend::start(const async::Executor&, const TurnRequest&, const LaunchEnvironment&) { throw UserError(std::string(kNotBuiltYet)); }

std::vector<std::shared_ptr<AgentFleetBackend>> defaultBackends() {
  // Listed as Ombrel, Remote, Local. Each call makes new objects, so two callers share no
  // instance.
  return {std::make_shared<OmbrelBackend>(), std::make_shared<RemoteBackend>(), std::make_shared<LocalBackend>()};
}

}  // namespace kelvo
