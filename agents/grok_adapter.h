#pragma once
// The adapter of the Grok tool `grok`. Grok runs its models on its vendor's
// hosted service, so privacy mode refuses it. The task goes to the tool in
// a private per-turn prompt file (0600, in the data root's "launch" folder,
// removed by the turn runner when the turn ends), never on the command line.
// The tool streams JSON events, may edit files without asking, and is told
// to keep off the other agent tools' credential files and the keychain.
#include <array>
#include <memory>
#include <string_view>

#include "agents/turn_contract.h"

namespace kelvo {

class GrokAdapter final : public HarnessAdapter {
 public:
  static constexpr std::string_view defaultModel = "grok-4.7";
  // Passed with "--deny", in this order; both systems' keyring commands, as
  // for Claude Code.
  static constexpr std::array<std::string_view, 7> denyRules{
      "Read(~/.grok/auth.json)",   "Read(~/.claude/.credentials.json)",     "Read(~/.codex/auth.json)",
      "Bash(security find-generic-password*)", "Bash(security dump-keychain*)", "Bash(secret-tool lookup*)",
      "Bash(secret-tool search*)"};
  static constexpr std::string_view privacyRefusal =
      "Grok runs on its vendor's hosted service, so privacy mode does not use it.";

  Harness harness() const override { return Harness::grok; }
  LaunchSpec launch(const TurnRequest& request, const LaunchEnvironment& env) const override;
  // A GrokStreamParser for the requested model.
  std::unique_ptr<StreamParser> parser(const TurnRequest& request) const override;
};

}  // namespace kelvo
