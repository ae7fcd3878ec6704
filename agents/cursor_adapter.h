#pragma once
// The adapter of Cursor's command-line agent `cursor-agent`: print mode with
// stream-JSON output in a trusted workspace, the task as the last argument.
// The tool contacts its vendor's update hosts, so privacy mode refuses it.
// Effort, billing and API keys mean nothing to it and are not passed.
//
// The task follows "--", so a task that starts with "-" is never read as an
// option; logs show it as a placeholder.
#include <memory>
#include <string_view>

#include "agents/turn_contract.h"

namespace kelvo {

class CursorAdapter final : public HarnessAdapter {
 public:
  static constexpr std::string_view privacyRefusal =
      "Cursor contacts Cursor's update hosts, so privacy mode does not use it.";

  Harness harness() const override { return Harness::cursor; }
  LaunchSpec launch(const TurnRequest& request, const LaunchEnvironment& env) const override;
  // A CursorStreamParser for the requested model.
  std::unique_ptr<StreamParser> parser(const TurnRequest& request) const override;
};

}  // namespace kelvo
