#include "agents/grok_adapter.h"

#include "agents/adapter_support.h"
#include "agents/claude_profile.h"
#include "agents/grok_stream_parser.h"
#include "agents/launch_environment.h"
#include "agents/session_ref.h"

namespace kelvo {
namespace {

std::vector<std::string> arguments(const TurnRequest& request, const std::optional<std::string>& session,
                                   const std::filesystem::path& promptFile) {
  std::vector<std::string> args = {"--prompt-file",
                                   promptFile.string(),
                                   "--output-format",
                                   "streaming-json",
                                   "--verbatim",
                                   "--no-plan",
                                   "--model",
                                   request.candidate.model.rawValue,
                                   "--reasoning-effort",
                                   std::string(AdapterSupport::effortUpToXhigh(request.candidate.effort)),
                                   "--permission-mode",
                                   "acceptEdits"};
  if (session) args.insert(args.end(), {"--resume", *session});
  for (std::string_view rule : GrokAdapter::denyRules) args.insert(args.end(), {"--deny", std::string(rule)});
  return args;
}

}  // namespace

// Every refusal comes before the prompt file is written, so a refused turn
// leaves nothing behind.
LaunchSpec GrokAdapter::launch(const TurnRequest& request, const LaunchEnvironment& env) const {
  if (request.privacy) throw AdapterError::unsupported(std::string(privacyRefusal));
  const std::string executable = env.executable(harness());
  const auto& session = SessionRef::checked(request.sessionRef);
  env.paths.prepare();
  const auto promptFile = AdapterSupport::scratchFile(env.paths, request.turn, "-grok-prompt.txt");
  writePrivate(request.prompt, promptFile);
  LaunchSpec spec;
  spec.executable = executable;
  spec.arguments = arguments(request, session, promptFile);
  spec.environment = env.base;
  spec.environment["DISABLE_AUTOUPDATER"] = "1";
  spec.directory = request.workspace;
  spec.scratchFiles = {promptFile};
  return spec;
}

std::unique_ptr<StreamParser> GrokAdapter::parser(const TurnRequest& request) const {
  return std::make_unique<GrokStreamParser>(request.candidate.model);
}

}  // namespace kelvo
