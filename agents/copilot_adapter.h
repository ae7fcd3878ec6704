#pragma once
// The adapter of GitHub's Copilot tool `copilot`, run in prompt mode. It may
// write files; removing files and pushing are denied to its shell. The task
// travels as the one argument "--prompt=<task>": joined to the option, a task
// that starts with "-" can never be read as an option of its own (the tool
// refuses "-p" followed by such a task). Effort, billing and API keys are
// not passed: the tool uses the user's own Copilot sign-in. Privacy mode
// refuses the tool, which is not verified for it.
#include <filesystem>
#include <memory>

#include "agents/turn_contract.h"

namespace kelvo {

class CopilotAdapter final : public HarnessAdapter {
 public:
  Harness harness() const override { return Harness::copilot; }
  LaunchSpec launch(const TurnRequest& request, const LaunchEnvironment& env) const override;
  // A PlainTextParser for the requested model.
  std::unique_ptr<StreamParser> parser(const TurnRequest& request) const override;
  // One that also reads the turn's tokens from Copilot's session logs in
  // `sessions` (its "session-state" folder); made before the tool starts.
  std::unique_ptr<StreamParser> parser(const TurnRequest& request, const std::filesystem::path& sessions) const;
};

}  // namespace kelvo
