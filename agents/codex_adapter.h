#pragma once
// The adapter of the Codex tool `codex`: a non-interactive "exec" run that
// prints one JSON event per line, inside Codex's workspace-write sandbox,
// with the prompt on standard input so no process listing shows the task.
// Privacy mode never refuses a turn: it tells the tool to ignore the user's
// own Codex configuration instead. That would also drop the address the user
// gave the built-in OpenAI provider ("openai_base_url"), and the turn would
// wait on a network it cannot reach until the stall watch ends it; so that
// one setting is passed on by itself. An OpenAI API key, for turns billed to
// one, goes in `CODEX_API_KEY`, never on the command line (Codex signs in
// with it on its own; it has no setting that selects it).
//
// The positionals (the session to resume and "-" for standard input) come
// after "--", so nothing taken from the tool's output or a session file can
// be read as an option; the reference must also pass SessionRef::isSafe.
// Codex accepts "exec resume [OPTIONS] -- THREAD -".
#include <filesystem>
#include <memory>

#include "agents/turn_contract.h"

namespace kelvo {

class CodexAdapter final : public HarnessAdapter {
 public:
  Harness harness() const override { return Harness::codex; }
  LaunchSpec launch(const TurnRequest& request, const LaunchEnvironment& env) const override;
  // A CodexStreamParser for the requested model that reads no rate limits
  // (turns on another machine).
  std::unique_ptr<StreamParser> parser(const TurnRequest& request) const override;
  // One that also reads the plan's rate limits from Codex's session folder
  // (".codex/sessions" in the home folder, for turns on this computer).
  std::unique_ptr<StreamParser> parser(const TurnRequest& request, const std::filesystem::path& sessions) const;
};

}  // namespace kelvo
