#pragma once
// Turns opencode's "--format json" output (one JSON event per line, each
// with the "sessionID") into signals: the session once, the agent's text,
// an activity line per tool call and the files its editing tools changed;
// token counts and costs are summed over the turn's steps, and an "error"
// event fails the turn even when the tool exits with 0.
//
// opencode writes its errors as {"error":{"name":..,"data":{"message":..}}}
// (API errors, plan caps, network failures), so the message is read from
// "message", then "data"."message", then "name". A tool call whose state is
// "error" changed nothing; when its error says the user refused the call
// (opencode's "ask" permission mode, which a run with no one to answer
// rejects at once, or one of the user's permission rules) it is a denial,
// counted in the finish. Models that edit through "apply_patch" name the
// files they changed in the call's metadata, not its input. Lines are
// checked whole once and only the members read are built (json_scan.h): a
// tool call line also carries the tool's whole output.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/json_scan.h"
#include "agents/turn_contract.h"

namespace kelvo {

class OpencodeStreamParser final : public StreamParser {
 public:
  // `plan` is the subscription the turn draws on (a Copilot plan); an error
  // that reads as its cap ends capped.
  explicit OpencodeStreamParser(ModelID model, std::optional<PlanID> plan = std::nullopt);

  std::vector<AgentSignal> consume(std::string_view line) override;
  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override;

  // The message of an "error" event's "error" value.
  static std::string errorMessage(const json::Value& error);

 private:
  void toolUse(const json_scan::Members& part, std::vector<AgentSignal>& out);
  void stepFinish(const json_scan::Members& part);

  ModelID requested_;
  std::optional<PlanID> plan_;
  std::string text_;
  TokenUsage usage_{};
  double cost_ = 0;
  bool sessionRead_ = false;
  std::optional<std::string> failed_;
  int64_t denials_ = 0;
};

}  // namespace kelvo
