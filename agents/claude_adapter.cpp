#include "agents/claude_adapter.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "KelvoCore/front.h"
#include "KelvoCore/json.h"
#include "KelvoCore/question.h"
#include "agents/claude_profile.h"
#include "agents/claude_stream_parser.h"
#include "agents/launch_environment.h"
#include "agents/output_parsing.h"
#include "agents/session_ref.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

struct ScratchFiles {
  fs::path settings;
  fs::path mcp;
};

// Named after the turn; the name is reduced to safe characters so an
// identifier can never lead outside the folder.
ScratchFiles scratchFiles(const Paths& paths, const TurnID& turn) {
  const std::string stem = Question::safeIdentifier(turn.rawValue);
  return {paths.launch() / (stem + "-claude-settings.json"), paths.launch() / (stem + "-claude-mcp.json")};
}

std::string settingsFor(const TurnRequest& request, const Paths& paths) {
  if (request.contained) return ClaudeProfile::contained().settings;
  return ClaudeProfile::build(paths.claudeUserSettings(), request.workspace, paths.home, request.privacy).settings;
}

// Both files or neither: a half-written pair is removed before the error goes on.
void writeScratch(const ScratchFiles& files, const TurnRequest& request, const Paths& paths) {
  writePrivate(settingsFor(request, paths), files.settings);
  try {
    writePrivate(ClaudeProfile::bridgeConfig(request.bridge, request), files.mcp);
  } catch (...) {
    std::error_code ignored;
    fs::remove(files.settings, ignored);
    throw;
  }
}

// The tool refuses a configuration file without an "mcpServers" object and
// then runs no turn at all, and its own ".claude.json" often has none; such
// a file is left out rather than failing every turn.
bool declaresMCPServers(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  auto document = json::Value::parse(in, nullptr, false);
  const json::Value* servers = J::member(document, "mcpServers");
  return servers != nullptr && servers->is_object();
}

std::vector<std::string> arguments(const TurnRequest& request, const Paths& paths, const ScratchFiles& files) {
  const bool atHome = Front::folder(request.workspace) == Front::folder(paths.home.string());
  std::vector<std::string> args = {"-p",       "--output-format",
                                   "stream-json", "--verbose",
                                   "--model",  request.candidate.model.rawValue,
                                   "--effort", std::string(json::rawName(request.candidate.effort)),
                                   "--setting-sources", atHome ? "local" : "project,local",
                                   "--settings", files.settings.string()};
  if (request.sessionRef) args.insert(args.end(), {"--resume", *request.sessionRef});
  if (request.contained) {
    args.insert(args.end(), {"--strict-mcp-config", "--mcp-config", files.mcp.string()});
  } else {
    args.insert(args.end(), {"--add-dir", paths.attachments().string()});
    if (request.privacy) {
      args.insert(args.end(), {"--strict-mcp-config", "--mcp-config"});
    } else {
      args.push_back("--mcp-config");
      const fs::path userMCP = paths.home / ".claude.json";
      if (declaresMCPServers(userMCP)) args.push_back(userMCP.string());
    }
    args.push_back(files.mcp.string());
  }
  if (request.bridge) args.insert(args.end(), {"--permission-prompt-tool", std::string(ClaudeAdapter::permissionTool)});
  return args;
}

Environment environment(const TurnRequest& request, const LaunchEnvironment& env) {
  Environment out = env.base;
  out["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  out["DISABLE_AUTOUPDATER"] = "1";
  const auto* key = std::get_if<BillingAPIKey>(&request.candidate.billing);
  if (key != nullptr && key->_0 == Provider::anthropic && request.apiKey) out["ANTHROPIC_API_KEY"] = *request.apiKey;
  return out;
}

}  // namespace

LaunchSpec ClaudeAdapter::launch(const TurnRequest& request, const LaunchEnvironment& env) const {
  const std::string executable = env.executable(harness());
  SessionRef::checked(request.sessionRef);  // before any scratch file is written
  env.paths.prepare();
  const ScratchFiles files = scratchFiles(env.paths, request.turn);
  writeScratch(files, request, env.paths);
  LaunchSpec spec;
  spec.executable = executable;
  spec.arguments = arguments(request, env.paths, files);
  spec.environment = environment(request, env);
  spec.directory = request.workspace;
  spec.input = request.prompt;
  spec.scratchFiles = {files.settings, files.mcp};
  return spec;
}

std::unique_ptr<StreamParser> ClaudeAdapter::parser(const TurnRequest& request) const {
  return std::make_unique<ClaudeStreamParser>(request.candidate.model);
}

}  // namespace kelvo
