#pragma once
// How a parser words a failed run when the tool gave no final event of its
// own: the tool's message (the last line of its standard error unless the
// parser knows better), or "The agent quit with code N and gave no reason."
// when there is none, redacted and cut to one line of 160 characters, since
// it is agent text the user reads as the turn's reason.
//
// A failure on a subscription plan whose text mentions "usage limit" or
// "rate limit" is the plan's cap, so the fleet offers the user a way on
// rather than a bare failure. A turn billed per token or run locally has no
// plan to cap and stays failed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KelvoCore/plans.h"
#include "KelvoCore/turn.h"

namespace kelvo::FailureReason {

inline constexpr size_t kLength = 160;

// The last non-empty line of `text`, split at line feeds only; empty when none.
std::string_view lastLine(std::string_view text);

// "The agent quit with code N and gave no reason."
std::string quitWithoutReason(int32_t exitCode);

// `message` redacted and shortened, or the quit sentence when it is empty.
std::string of(std::string_view message, int32_t exitCode);

// Whether a failure text reads as a plan's cap (any letter case).
bool mentionsCap(std::string_view message);

// The status of a failed run: capped on `plan` without a known reset time
// when the message reads as a cap, else failed with `of(message, exitCode)`.
TurnStatus status(std::string_view message, int32_t exitCode, const std::optional<PlanID>& plan);

// The plan a turn's billing draws on, if any.
std::optional<PlanID> planOf(const Billing& billing);

}  // namespace kelvo::FailureReason
