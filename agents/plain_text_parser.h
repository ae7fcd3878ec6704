#pragma once
// The parser of Copilot's prompt mode, whose output is plain text: it
// reports nothing while the tool runs and builds the finish from the output
// and the exit code at the end. Only the last 400 lines are kept, so a tool
// that writes without end uses bounded memory.
//
// Copilot closes its standard error with a summary table ("Changes",
// "Duration", "Tokens", "Resume" rows) even when a run failed, and words an
// error as a headline with indented hints below it. The reason of a failed
// run is therefore read past the table: the last line starting "error:" in
// any case, else the last line that is not an indented hint, else the last
// non-empty line.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/turn_contract.h"

namespace kelvo {

class PlainTextParser final : public StreamParser {
 public:
  static constexpr size_t kKeptLines = 400;

  // `plan` is the subscription the turn draws on; a failure that reads as
  // its cap ends capped.
  explicit PlainTextParser(ModelID model, std::optional<PlanID> plan = std::nullopt);

  std::vector<AgentSignal> consume(std::string_view line) override;
  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override;

  // The line of a standard-error tail that says why the run failed; empty
  // when it has none.
  static std::string_view reason(std::string_view stderrTail);

 private:
  ModelID requested_;
  std::optional<PlanID> plan_;
  std::deque<std::string> lines_;
};

}  // namespace kelvo
