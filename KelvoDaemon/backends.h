#pragma once
// Execution backends: where an agent's turns run. The fleet asks them in
// priority order (the cloud backend, ssh servers, this computer) and hands
// the turn to the first that accepts the agent. A backend keeps no state:
// it picks the adapter and parser, builds the command line and hands it to
// the turn runner (or the remote runner). `start` returns once the process
// is spawned; it throws AdapterError or SpawnError, whose text becomes the
// turn's failure.
#include <memory>
#include <string_view>

#include "KelvoCore/agent.h"
#include "KelvoCore/async.h"
#include "agents/launch_environment.h"
#include "agents/remote.h"
#include "agents/turn_contract.h"
#include "agents/turn_runner.h"

namespace kelvo {

class AgentFleetBackend {
 public:
  virtual ~AgentFleetBackend() = default;
  virtual std::string_view name() const = 0;
  virtual bool handles(const Agent& agent) const = 0;
  virtual std::shared_ptr<RunningTurn> start(const async::Executor& ex, const TurnRequest& request,
                                             const LaunchEnvironment& env) = 0;
};

class OmbrelBackend final : public AgentFleetBackend {
 public:
  std::string_view name() const override { return "Ombrel"; }
  bool handles(const Agent& agent) const override;
  std::shared_ptr<RunningTurn> start(const async::Executor& ex, const TurnRequest& request,
                                     const LaunchEnvironment& env) override;
};

class RemoteBackend final : public AgentFleetBackend {
 public:
  // Tests put a stand-in ssh and shorter keep-alives here.
  std::string ssh{Remote::ssh};
  Remote::KeepAlive keepAlive;

  std::string_view name() const override { return "Servers"; }
  bool handles(const Agent& agent) const override;
  std::shared_ptr<RunningTurn> start(const async::Executor& ex, const TurnRequest& request,
                                     const LaunchEnvironment& env) override;
};

class LocalBackend final : public AgentFleetBackend {
 public:
  std::string_view name() const override { return "This computer"; }
  bool handles(const Agent& agent) const override;
  std::shared_ptr<RunningTurn> start(const async::Executor& ex, const TurnRequest& request,
                                     const LaunchEnvironment& env) override;
};

// The three, in priority order.
std::vector<std::shared_ptr<AgentFleetBackend>> defaultBackends();

}  // namespace kelvo
