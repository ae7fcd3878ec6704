#include "agents/adapter_support.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/json.h"
#include "KelvoCore/question.h"
#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "agents/failure_reason.h"
#include "agents/json_scan.h"

namespace kelvo::AdapterSupport {

std::string_view effortUpToXhigh(Effort effort) {
  return effort == Effort::max ? json::rawName(Effort::xhigh) : json::rawName(effort);
}

std::filesystem::path scratchFile(const Paths& paths, const TurnID& turn, std::string_view suffix) {
  return paths.launch() / (Question::safeIdentifier(turn.rawValue) + std::string(suffix));
}

json::Value object(std::string_view text) {
  if (!json_scan::members(text)) return nullptr;
  json::Value value = json_scan::parse(text);
  return value.is_object() ? value : json::Value();
}

std::string lastLine(std::string_view text) { return std::string(FailureReason::lastLine(text)); }

std::string quitWithoutReason(int32_t exitCode) { return FailureReason::quitWithoutReason(exitCode); }

std::string reason(std::string_view text, size_t limit) { return UntrustedText(text).shortened(limit); }

bool mentionsPlanCap(std::string_view text) { return FailureReason::mentionsCap(text); }

}  // namespace kelvo::AdapterSupport
