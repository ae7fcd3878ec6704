#pragma once
// Turns Claude Code's "stream-json" output (one JSON object per line with a
// "type") into signals: the session id from the init line, an activity line
// per tool call, the agent's text, the paths its editing tools wrote, plan
// quota snapshots from rate-limit events, calls refused for lack of
// permission, and the finish built from the result event, or, when the tool
// ends without one, from its exit code and the tail of its standard error.
//
// Each line is checked whole once and only the members read are built
// (json_scan.h): most of Claude Code's output is what the parser skips. A
// string cut inside a surrogate pair or holding invalid UTF-8 reads with
// U+FFFD in place rather than losing the line (it may be the result line).
// Nothing is kept per line but the tool-call labels, each at most the
// tool's name and 200 characters of its main argument.
// Text that becomes a failure reason is redacted and cut to 160 characters;
// text signals and the finish's text are passed on as written (the fleet
// redacts summaries itself).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KelvoCore/json_value.h"
#include "agents/json_scan.h"
#include "agents/turn_contract.h"

namespace kelvo {

class ClaudeStreamParser final : public StreamParser {
 public:
  // Wall time in seconds since 1970, for snapshots' `observedAt`.
  using WallClock = std::function<double()>;

  // `now` defaults to the system clock.
  explicit ClaudeStreamParser(ModelID model, WallClock now = {});

  std::vector<AgentSignal> consume(std::string_view line) override;
  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override;

  // A snapshot of the Claude plan from a rate-limit event's "rate_limit_info".
  static PlanUsage planUsage(const json::Value& info, double observedAt);
  // The final report from a result event and what the parser has seen.
  Finish finish(const json::Value& event) const;

 private:
  std::vector<AgentSignal> assistant(const json::Value& event);
  std::vector<AgentSignal> user(const json_scan::Members& event) const;
  void toolUse(const json::Value& block, std::vector<AgentSignal>& out);
  TurnStatus status(const json::Value& event, const std::string& text) const;

  ModelID requested_;
  WallClock now_;
  std::string lastText_;
  std::unordered_map<std::string, std::string> toolCalls_;  // tool-use id → label
  std::optional<PlanUsage> lastLimit_;
  bool finished_ = false;
  std::optional<ModelID> mainModel_;
};

}  // namespace kelvo
