#include "testing/component.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace kelvo::testing {

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string sourcePath(const std::string& relative) {
  return (std::filesystem::path(KELVO_SOURCE_DIR) / relative).string();
}

std::string sharedPath(const std::string& relative) {
  return (std::filesystem::path(KELVO_SHARED_DIR) / relative).lexically_normal().string();
}

}  // namespace kelvo::testing
