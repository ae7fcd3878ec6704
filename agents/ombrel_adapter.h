#pragma once
// The adapter of `ombrel`, the command-line tool of the system's own cloud
// backend. A new turn names the task folder and, unless the backend is to
// choose, the model and effort; a follow-up turn only sends the task to its
// session. Either way the tool answers once, as JSON, when it ends.
// Privacy mode refuses it: the work runs in the cloud.
//
// Options come first and the task last, after "--", so a task that starts
// with "-" is never read as an option; logs show it as a placeholder.
#include <memory>
#include <string_view>

#include "agents/turn_contract.h"

namespace kelvo {

class OmbrelAdapter final : public HarnessAdapter {
 public:
  // Leaves the choice of model to the backend; never passed to the tool.
  static constexpr std::string_view defaultModel = "ombrel-default";
  static constexpr std::string_view privacyRefusal = "Ombrel runs in Ombrel's cloud, so privacy mode does not use it.";

  Harness harness() const override { return Harness::ombrel; }
  LaunchSpec launch(const TurnRequest& request, const LaunchEnvironment& env) const override;
  // An OmbrelParser for the requested model.
  std::unique_ptr<StreamParser> parser(const TurnRequest& request) const override;
};

}  // namespace kelvo
