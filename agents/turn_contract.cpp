#include "agents/turn_contract.h"

#include <utility>

namespace kelvo {
namespace {

// The tools' display names; moves to the harness vocabulary when it lands.
std::string displayName(const Harness& harness) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"claude-code", "Claude Code"}, {"codex", "Codex"},     {"cursor", "Cursor"}, {"opencode", "opencode"},
      {"copilot", "Copilot"},         {"grok", "Grok"},       {"ombrel", "Ombrel"},
  };
  for (const auto& [raw, name] : kNames)
    if (raw == harness) return std::string(name);
  return harness;
}

}  // namespace

AdapterError AdapterError::notInstalled(const Harness& harness) {
  return AdapterError(displayName(harness) + " is not installed");
}

}  // namespace kelvo
