#include "agents/copilot_adapter.h"

#include "agents/failure_reason.h"
#include "agents/launch_environment.h"
#include "agents/plain_text_parser.h"
#include "agents/session_ref.h"

namespace kelvo {

LaunchSpec CopilotAdapter::launch(const TurnRequest& request, const LaunchEnvironment& env) const {
  if (request.privacy) throw AdapterError::unsupported("Copilot is not verified for privacy mode.");
  LaunchSpec spec;
  spec.executable = env.executable(harness());
  spec.arguments = {"--prompt=" + request.prompt, "--model",     request.candidate.model.rawValue,
                    "--allow-tool",               "write",       "--deny-tool",
                    "shell(rm)",                  "--deny-tool", "shell(git push)"};
  spec.promptArgument = 0;
  if (const auto& ref = SessionRef::checked(request.sessionRef))
    spec.arguments.insert(spec.arguments.end(), {"--resume", *ref});
  spec.environment = env.base;
  spec.directory = request.workspace;
  return spec;
}

std::unique_ptr<StreamParser> CopilotAdapter::parser(const TurnRequest& request) const {
  return std::make_unique<PlainTextParser>(request.candidate.model, FailureReason::planOf(request.candidate.billing),
                                           request.sessionRef);
}

std::unique_ptr<StreamParser> CopilotAdapter::parser(const TurnRequest& request,
                                                     const std::filesystem::path& sessions) const {
  return std::make_unique<PlainTextParser>(request.candidate.model, FailureReason::planOf(request.candidate.billing),
                                           request.sessionRef,
                                           PlainTextParser::SessionLog::before(sessions, request.sessionRef));
}

}  // namespace kelvo
