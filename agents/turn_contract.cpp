#include "agents/turn_contract.h"

#include <utility>

#include "KelvoCore/text.h"

namespace kelvo {
namespace {

constexpr size_t kArgumentLimit = 60;

std::string shortArgument(std::string_view argument) {
  if (text::characterCount(argument, kArgumentLimit + 1) <= kArgumentLimit) return std::string(argument);
  return std::string(text::prefixCharacters(argument, kArgumentLimit - 3)) + "…";
}

}  // namespace

std::string LaunchSpec::redactedCommand() const {
  std::string out = std::filesystem::path(executable).filename().string();
  for (size_t i = 0; i < arguments.size(); ++i) {
    out += ' ';
    out += promptArgument == i ? std::string(kPromptPlaceholder) : shortArgument(arguments[i]);
  }
  return out;
}

AdapterError AdapterError::notInstalled(Harness harness) {
  return AdapterError(NotInstalled{harness}, std::string(displayName(harness)) + " is not installed");
}

AdapterError AdapterError::unsupported(const std::string& reason) { return AdapterError(Unsupported{reason}, reason); }

}  // namespace kelvo

size_t std::hash<kelvo::PermissionBridge>::operator()(const kelvo::PermissionBridge& b) const noexcept {
  size_t h = std::hash<std::string>{}(b.executable);
  return h ^ (std::hash<std::string>{}(b.socket) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
