#include "Orvane/shell/launch_request.h"

#include <filesystem>

#include "KelvoCore/front.h"
#include "KelvoCore/log.h"

namespace orvane::shell {

LaunchRequest parseArguments(const std::vector<std::string>& args) {
  LaunchRequest request;
  for (const std::string& arg : args) {
    if (arg == "--toggle-ask")
      request.toggleAsk = true;
    else if (arg.starts_with("-"))
      request.unknown.push_back(arg);
    else
      request.urls.push_back(arg);
  }
  return request;
}

AskTarget askTarget(std::string_view url) {
  std::optional<std::string> folder = kelvo::Front::askFolder(url);
  if (!folder) return {std::nullopt, "not an ask URL with a folder"};
  // A relative folder would be read against whatever folder this process
  // happened to start in.
  if (!folder->starts_with("/")) return {std::nullopt, "the folder is not an absolute path"};
  std::error_code error;
  if (!std::filesystem::is_directory(*folder, error))
    return {std::nullopt, kelvo::log::abbreviateHome(*folder) + " is not an existing folder"};
  return {std::move(folder), {}};
}

}  // namespace orvane::shell
