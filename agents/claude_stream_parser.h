#pragma once
// Turns Claude Code's "stream-json" output (one JSON object per line with a
// "type") into signals: the session id from the init line, an activity line
// per tool call, the agent's text, the paths its editing tools wrote, plan
// quota snapshots from rate-limit events, calls refused for lack of
// permission, and the finish built from the result event, or, when the tool
// ends without one, from its exit code and the tail of its standard error.
//
// A file counts as changed only once its tool call came back without an
// error: a refused or failed Write wrote nothing. A refused call is reported
// once, however many of the tool's reports name it (the system line of a
// refusal, the tool result's refusal words or its rejected permission
// decision, and the result's list of refusals, which names every refused
// call whatever sentence the approver gave).
//
// Cost and tokens are this run's, not the session's: on a resumed session
// "total_cost_usd" and "modelUsage" cover every earlier run as well, while
// "model_usage_since_last_result" covers this one, a reply cut short by a
// stop included. A run that ends without a result keeps the usage its
// assistant messages reported, so the week's cost is not short.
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
#include <unordered_set>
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
  std::vector<AgentSignal> user(const json_scan::Members& event);
  std::vector<AgentSignal> permissionDenied(const json_scan::Members& event);
  std::vector<AgentSignal> result(const json_scan::Members& event);
  void toolUse(const json::Value& block, std::vector<AgentSignal>& out);
  void noteUsage(const json::Value& message);
  // `denied` with the call's label, unless the call was reported already.
  void deny(const std::string& id, const std::string& fallbackLabel, std::vector<AgentSignal>& out);
  TurnStatus status(const json::Value& event) const;

  ModelID requested_;
  WallClock now_;
  std::string lastText_;
  std::unordered_map<std::string, std::string> toolCalls_;  // tool-use id → label
  // File-changing calls waiting for their result: tool-use id → path.
  std::unordered_map<std::string, std::string> pendingFiles_;
  std::unordered_set<std::string> deniedCalls_;  // tool-use ids reported denied
  int64_t deniedWithoutId_ = 0;
  // The latest usage each assistant message reported, by message id.
  std::unordered_map<std::string, TokenUsage> printedUsage_;
  std::optional<PlanUsage> lastLimit_;
  bool finished_ = false;
  std::optional<ModelID> mainModel_;
};

}  // namespace kelvo
