#pragma once
// Turns the output of `codex exec --json` (one JSON event per line with a
// "type") into signals: the thread id as the session, an activity line per
// item (command, file change, MCP tool call, web search), the agent's
// messages, the changed files, the token usage summed over every completed
// turn, and the finish when the turn completes or fails, or, when the tool
// ends without either, from the tail of its standard error.
//
// Given Codex's session folder (turns on this computer), the parser also
// reports the plan's rate limits from the thread's session file whenever a
// turn ends (none when the file records no window: a turn on an API key),
// and takes this turn's share of a resumed thread's token total from it;
// over ssh there is no such folder, no snapshot and the total as reported.
//
// A failure's message may be an API's whole error body; its sentence is
// shown. A tool that ends without a final event gives the last line of its
// standard error that is not one of its log lines or notices.
//
// While Codex retries a dropped stream it prints "error" events such as
// "Reconnecting... 2/5 (stream disconnected ...)" and keeps running: those
// are not fatal, or the turn would be reported failed (and perhaps retried
// on the same thread) while the tool still works. The real failure, if it
// comes, arrives as "turn.failed".
//
// Each line is checked whole once and only the members read are built
// (json_scan.h): a command item carries the command's whole output.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/json_scan.h"
#include "agents/turn_contract.h"

namespace kelvo {

class CodexStreamParser final : public StreamParser {
 public:
  // Wall time in seconds since 1970: snapshots' `observedAt` and the day
  // folders searched for the session file.
  using WallClock = std::function<double()>;

  // Without `sessions` no rate limits are read. `now` defaults to the system clock.
  CodexStreamParser(ModelID model, std::optional<std::filesystem::path> sessions, WallClock now = {});

  std::vector<AgentSignal> consume(std::string_view line) override;
  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override;

  // Whether an "error" event's message ends the turn.
  static bool isFatal(std::string_view message);

 private:
  std::vector<AgentSignal> item(std::string_view event, const json_scan::Members& fields);
  std::vector<AgentSignal> completed(const json_scan::Members& event);
  std::vector<AgentSignal> failed(bool isError, const json_scan::Members& event);
  std::vector<AgentSignal> closing(TurnStatus status, const std::optional<PlanUsage>& snapshot);
  std::optional<std::filesystem::path> sessionFile() const;
  std::optional<PlanUsage> planUsage(const std::optional<std::filesystem::path>& file) const;

  ModelID requested_;
  std::optional<std::filesystem::path> sessions_;
  WallClock now_;
  std::optional<std::string> thread_;
  std::string lastText_;
  bool finished_ = false;
  TokenUsage usage_{};
};

}  // namespace kelvo
