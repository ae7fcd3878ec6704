#pragma once
// The adapter of the opencode tool, which runs models through a provider's
// API key, a local model server or a Copilot plan. The model is named with
// opencode's provider prefix, and an API key reaches the tool in the
// provider's own variable (`keyVariable`), never on the command line. The
// task goes on standard input, which the tool reads unchanged: a message
// argument holding a space reaches the model wrapped in double quotes, its
// own quotes escaped. The arguments end with "--", so nothing after the
// options is ever read as one.
#include <memory>
#include <string>

#include "agents/turn_contract.h"

namespace kelvo {

class OpencodeAdapter final : public HarnessAdapter {
 public:
  Harness harness() const override { return Harness::opencode; }
  LaunchSpec launch(const TurnRequest& request, const LaunchEnvironment& env) const override;
  // An OpencodeStreamParser for the requested model.
  std::unique_ptr<StreamParser> parser(const TurnRequest& request) const override;

  // "provider/model" as opencode names it: "github-copilot" for a plan,
  // the provider's raw name for its API key, "ollama" for a local model.
  static std::string qualified(const Candidate& candidate);
};

}  // namespace kelvo
