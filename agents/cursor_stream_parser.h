#pragma once
// Turns cursor-agent's "stream-json" output (one JSON object per line with a
// "type") into signals: the session id of any system line, the agent's text
// per assistant message, an activity line per started tool call with the
// path an edit or write names, and a finish from the result event. A tool
// that exits without a result event fails, whatever its exit code, with the
// last line of its standard error.
//
// Only the latest assistant text is kept, for a result that carries none.
// Failure reasons are redacted and cut to 160 characters; a usage or rate
// limit in a failed result reads as a cap of the Cursor plan.
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/json_value.h"
#include "agents/turn_contract.h"

namespace kelvo {

class CursorStreamParser final : public StreamParser {
 public:
  // The tool names (the call's key without "ToolCall") that write a file.
  static constexpr std::string_view editTools[] = {"edit", "write"};

  explicit CursorStreamParser(ModelID model) : requested_(std::move(model)) {}

  std::vector<AgentSignal> consume(std::string_view line) override;
  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override;

 private:
  std::vector<AgentSignal> assistant(const json::Value& event);
  std::vector<AgentSignal> result(const json::Value& event);

  ModelID requested_;
  std::string lastText_;
  bool finished_ = false;
};

}  // namespace kelvo
