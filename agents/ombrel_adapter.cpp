#include "agents/ombrel_adapter.h"

#include "agents/adapter_support.h"
#include "agents/launch_environment.h"
#include "agents/ombrel_parser.h"
#include "agents/session_ref.h"

namespace kelvo {
namespace {

std::vector<std::string> optionsFor(const TurnRequest& request, const std::optional<std::string>& session) {
  if (session) return {"send", *session, "--output-format", "json"};
  std::vector<std::string> args = {"--dir", request.workspace, "--output-format", "json"};
  if (request.candidate.model.rawValue != OmbrelAdapter::defaultModel)
    args.insert(args.end(), {"--model", request.candidate.model.rawValue});
  args.insert(args.end(),
              {"--reasoning-effort", std::string(AdapterSupport::effortUpToXhigh(request.candidate.effort))});
  return args;
}

}  // namespace

LaunchSpec OmbrelAdapter::launch(const TurnRequest& request, const LaunchEnvironment& env) const {
  if (request.privacy) throw AdapterError::unsupported(std::string(privacyRefusal));
  LaunchSpec spec;
  spec.executable = env.executable(harness());
  spec.arguments = optionsFor(request, SessionRef::checked(request.sessionRef));
  spec.arguments.push_back("--");
  spec.promptArgument = spec.arguments.size();
  spec.arguments.push_back(request.prompt);
  spec.environment = env.base;
  spec.environment["OMBREL_NO_UPDATE_NOTICE"] = "1";
  spec.directory = request.workspace;
  return spec;
}

std::unique_ptr<StreamParser> OmbrelAdapter::parser(const TurnRequest& request) const {
  return std::make_unique<OmbrelParser>(request.candidate.model);
}

}  // namespace kelvo
