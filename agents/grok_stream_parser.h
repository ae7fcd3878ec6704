#pragma once
// Turns Grok's "streaming-json" output (one JSON object per line with a
// "type") into signals: the text gathered so far at each text chunk, an
// activity line per tool call with the path an editing call names, a denial
// per refused call, and a finish at the "end" or "error" event, or, when
// the tool exits without one, from its exit code and the tail of its
// standard error (an exit of 0 without a failure counts as success).
//
// Kept per turn: the whole text (it is the finish's text), and one label per
// tool call so a later refusal can name the call. Failure reasons are
// redacted and cut to 160 characters; a denial read from standard error to
// 80. A rate or usage limit in a failure reads as a cap of the Grok plan.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KelvoCore/json_value.h"
#include "agents/turn_contract.h"

namespace kelvo {

class GrokStreamParser final : public StreamParser {
 public:
  // The tool-call update statuses that mean the call was refused.
  static constexpr std::string_view refusalStatuses[] = {"failed", "denied", "rejected"};

  explicit GrokStreamParser(ModelID model) : requested_(std::move(model)) {}

  std::vector<AgentSignal> consume(std::string_view line) override;
  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override;

 private:
  std::vector<AgentSignal> toolCall(const json::Value& event);
  std::vector<AgentSignal> toolCallUpdate(const json::Value& event);
  std::vector<AgentSignal> endEvent(const json::Value& event);
  std::vector<AgentSignal> errorEvent(const json::Value& event);
  std::vector<AgentSignal> finish(bool ok) const;

  ModelID requested_;
  std::string text_;
  std::unordered_map<std::string, std::string> labels_;  // tool-call id → activity label
  TokenUsage usage_{};
  std::optional<std::string> session_;
  std::optional<std::string> failed_;
  std::vector<std::string> denials_;
  bool finished_ = false;
};

}  // namespace kelvo
