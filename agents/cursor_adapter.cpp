#include "agents/cursor_adapter.h"

#include "agents/cursor_stream_parser.h"
#include "agents/launch_environment.h"
#include "agents/session_ref.h"

namespace kelvo {

LaunchSpec CursorAdapter::launch(const TurnRequest& request, const LaunchEnvironment& env) const {
  if (request.privacy) throw AdapterError::unsupported(std::string(privacyRefusal));
  LaunchSpec spec;
  spec.executable = env.executable(harness());
  spec.arguments = {"-p", "--output-format", "stream-json", "--trust", "--model", request.candidate.model.rawValue};
  if (const auto& session = SessionRef::checked(request.sessionRef))
    spec.arguments.insert(spec.arguments.end(), {"--resume", *session});
  spec.arguments.push_back("--");
  spec.promptArgument = spec.arguments.size();
  spec.arguments.push_back(request.prompt);
  spec.environment = env.base;
  spec.directory = request.workspace;
  return spec;
}

std::unique_ptr<StreamParser> CursorAdapter::parser(const TurnRequest& request) const {
  return std::make_unique<CursorStreamParser>(request.candidate.model);
}

}  // namespace kelvo
