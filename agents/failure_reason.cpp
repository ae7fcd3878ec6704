#include "agents/failure_reason.h"

#include <algorithm>

#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"

namespace kelvo::FailureReason {

std::string_view lastLine(std::string_view text) {
  std::string_view last;
  for (size_t start = 0; start <= text.size();) {
    const size_t lf = std::min(text.find('\n', start), text.size());
    if (lf > start) last = text.substr(start, lf - start);
    start = lf + 1;
  }
  return last;
}

std::string quitWithoutReason(int32_t exitCode) {
  return "The agent quit with code " + std::to_string(exitCode) + " and gave no reason.";
}

std::string of(std::string_view message, int32_t exitCode) {
  if (message.empty()) return quitWithoutReason(exitCode);
  return UntrustedText(message).shortened(kLength);
}

bool mentionsCap(std::string_view message) {
  const std::string lower = text::lowercased(message);
  return lower.find("usage limit") != std::string::npos || lower.find("rate limit") != std::string::npos;
}

TurnStatus status(std::string_view message, int32_t exitCode, const std::optional<PlanID>& plan) {
  if (plan && mentionsCap(message)) return TurnStatusCapped{*plan, std::nullopt};
  return TurnStatusFailed{of(message, exitCode)};
}

std::optional<PlanID> planOf(const Billing& billing) {
  if (const auto* plan = std::get_if<BillingPlan>(&billing)) return plan->_0;
  return std::nullopt;
}

}  // namespace kelvo::FailureReason
