#pragma once
// The adapter of the Claude Code tool `claude`. Each turn gets two private
// scratch files under the data root's "launch" folder (the settings profile
// and the MCP configuration that connects the tool to the approval bridge),
// a command line for a non-interactive run that prints one JSON event per
// line, the variables that keep the tool quiet and, for turns billed to an
// Anthropic API key, the key. The prompt goes on standard input, never on
// the command line, so no process listing shows the task.
//
// The user's own settings file is never a setting source: the profile
// stands in for it. In privacy mode the tool sees no MCP server but the
// bridge.
#include <memory>
#include <string_view>

#include "agents/turn_contract.h"

namespace kelvo {

class ClaudeAdapter final : public HarnessAdapter {
 public:
  // How Claude Code names the "approve" tool of the MCP server "kelvo".
  static constexpr std::string_view permissionTool = "mcp__kelvo__approve";

  Harness harness() const override { return Harness::claudeCode; }
  LaunchSpec launch(const TurnRequest& request, const LaunchEnvironment& env) const override;
  // A ClaudeStreamParser for the requested model.
  std::unique_ptr<StreamParser> parser(const TurnRequest& request) const override;
};

}  // namespace kelvo
