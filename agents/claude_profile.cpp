#include "agents/claude_profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "KelvoCore/brand.h"
#include "KelvoCore/front.h"
#include "KelvoCore/json.h"
#include "KelvoCore/text.h"
#include "agents/launch_environment.h"
#include "agents/output_parsing.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Sorted = nlohmann::json;  // std::map objects: keys come out sorted

constexpr std::string_view kProjectFiles[] = {".claude/settings.json", ".claude/settings.local.json"};

// The file's top-level object; empty when missing, unreadable or not an object.
json::Value readObject(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return json::Value::object();
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto value = json::Value::parse(buffer.str(), nullptr, false);
  return value.is_object() ? value : json::Value::object();
}

// A string as itself, any other value in its JSON form.
std::string textOf(const json::Value& value) {
  return value.is_string() ? value.get_ref<const std::string&>()
                           : value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::set<std::string> deniedNames(const json::Value& env) {
  std::set<std::string> names;
  for (const auto& [name, value] : env.items())
    if (LaunchEnvironment::isDenied(name, textOf(value))) names.insert(name);
  return names;
}

std::optional<std::string> urlHost(const std::string& text) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
  std::string out(host);
  curl_free(host);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> firstNote(const json::Value& env, size_t droppedCount) {
  if (const std::string* base = J::string(env, "ANTHROPIC_BASE_URL")) {
    auto host = urlHost(*base);
    if (host && text::lowercased(*host) != ClaudeProfile::kStandardHost)
      return "Claude Code: your user settings send requests to " + *host + ". " + std::string(Brand::name) +
             "'s agents go to " + std::string(ClaudeProfile::kStandardHost) + ".";
  }
  if (droppedCount > 0)
    return "Claude Code: ignored " + std::to_string(droppedCount) +
           " endpoint or credential settings from your user settings.";
  return std::nullopt;
}

// The user's permissions without "defaultMode", their deny list (when it is a
// list of strings) followed by ours, each rule once, first place kept.
json::Value permissions(const json::Value& user) {
  json::Value out = J::objectOrEmpty(J::member(user, "permissions"));
  out.erase("defaultMode");
  std::vector<std::string> deny;
  if (const json::Value* given = J::member(out, "deny");
      given != nullptr && given->is_array() &&
      std::all_of(given->begin(), given->end(), [](const json::Value& v) { return v.is_string(); }))
    for (const auto& rule : *given) deny.push_back(rule.get<std::string>());
  deny.insert(deny.end(), std::begin(ClaudeProfile::kDenyRules), std::end(ClaudeProfile::kDenyRules));
  std::vector<std::string> unique;
  for (auto& rule : deny)
    if (std::find(unique.begin(), unique.end(), rule) == unique.end()) unique.push_back(std::move(rule));
  out["deny"] = unique;
  return out;
}

std::vector<std::string_view> projectFiles(const std::string& workspace, const fs::path& home) {
  if (Front::folder(workspace) == Front::folder(home.string())) return {kProjectFiles[1]};
  return {std::begin(kProjectFiles), std::end(kProjectFiles)};
}

// Endpoint and credential variables of the project's settings files: the base
// URL back to the standard endpoint, every other one emptied.
void overrideProjectEnv(const std::string& workspace, const fs::path& home, json::Value& overrides,
                        std::vector<std::string>& notes) {
  for (std::string_view relative : projectFiles(workspace, home)) {
    json::Value project = readObject(fs::path(workspace) / relative);
    const json::Value* env = J::member(project, "env");
    if (env == nullptr || !env->is_object()) continue;
    for (const auto& [name, value] : env->items()) {
      if (!LaunchEnvironment::isDenied(name, textOf(value))) continue;
      overrides[name] = name == "ANTHROPIC_BASE_URL" ? std::string(ClaudeProfile::kStandardURL) : std::string();
      notes.push_back("Claude Code: overrode " + name + " from " + std::string(relative) + " for " +
                      std::string(Brand::name) + "'s agents.");
    }
  }
}

std::string sortedJSON(const json::Value& document) {
  try {
    return Sorted(document).dump(-1, ' ', false, Sorted::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

bool isRouterCommand(const std::string& command, const std::set<std::string>& droppedEnv) {
  std::string lower = text::lowercased(command);
  if (lower.find("orvane") != std::string::npos || lower.find("/application support/orvane/") != std::string::npos)
    return true;
  for (const auto& name : droppedEnv)
    if (command.find("$" + name) != std::string::npos || command.find("${" + name + "}") != std::string::npos)
      return true;
  return false;
}

bool keepsHook(const json::Value& entry, const std::set<std::string>& droppedEnv, bool privacy) {
  const std::string* type = J::string(entry, "type");
  if (type != nullptr && *type != "command") return !privacy;
  const std::string* command = J::string(entry, "command");
  return !isRouterCommand(command != nullptr ? *command : std::string(), droppedEnv);
}

// The MCP configuration document; fields in sorted order.
struct MCPServer {
  std::vector<std::string> args;
  std::string command;
  std::map<std::string, std::string> env;
  static constexpr auto fields() {
    return std::tuple{field("args", &MCPServer::args), field("command", &MCPServer::command),
                      field("env", &MCPServer::env)};
  }
};
struct MCPConfig {
  std::map<std::string, MCPServer> mcpServers;
  static constexpr auto fields() { return std::tuple{field("mcpServers", &MCPConfig::mcpServers)}; }
};

[[noreturn]] void failWith(const std::string& what, const fs::path& file, int error) {
  throw fs::filesystem_error(what, file, std::error_code(error, std::generic_category()));
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint64_t bits = random(), i = 0; i < 12; ++i, bits >>= 4) out += kHex[bits & 15];
  return out;
}

// A new file only we can read; O_EXCL so an existing file (or a link planted
// in its place) is never written through.
std::pair<int, fs::path> createTemporary(const fs::path& file) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temporary = file;
    temporary += ".tmp-" + randomSuffix();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return {fd, temporary};
    if (errno != EEXIST) failWith("cannot create a private file", temporary, errno);
  }
  failWith("cannot create a private file", file, EEXIST);
}

void writeAll(int fd, std::string_view data, const fs::path& file) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWith("cannot write a private file", file, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) failWith("cannot sync a private file", file, errno);
}

}  // namespace

namespace ClaudeProfile {

Built build(const fs::path& userSettings, const std::string& workspace, const fs::path& home, bool privacy) {
  const json::Value user = readObject(userSettings);
  const json::Value& userEnv = J::objectOrEmpty(J::member(user, "env"));
  const std::set<std::string> dropped = deniedNames(userEnv);
  Built built;
  if (auto note = firstNote(userEnv, dropped.size())) built.notes.push_back(*note);

  json::Value out = json::Value::object();
  out["permissions"] = permissions(user);
  if (const json::Value* hooks = J::member(user, "hooks"); hooks != nullptr && hooks->is_object()) {
    auto filtered = filterHooks(*hooks, dropped, privacy);
    if (!filtered.kept.empty()) out["hooks"] = std::move(filtered.kept);
    if (filtered.removed > 0)
      built.notes.push_back("Claude Code: skipped " + std::to_string(filtered.removed) + " hook" +
                            (filtered.removed == 1 ? "" : "s") + " that belong to a request router.");
  }
  if (!privacy)
    for (std::string_view key : kCopiedKeys)
      if (const json::Value* value = J::member(user, key)) out[std::string(key)] = *value;
  json::Value overrides = json::Value::object();
  overrideProjectEnv(workspace, home, overrides, built.notes);
  out["env"] = std::move(overrides);
  built.settings = sortedJSON(out);
  return built;
}

Built contained() {
  json::Value out = json::Value::object();
  out["env"] = json::Value::object();
  out["permissions"]["deny"] = std::vector<std::string>(std::begin(kDenyRules), std::end(kDenyRules));
  return Built{sortedJSON(out), {}};
}

std::string bridgeConfig(const std::optional<PermissionBridge>& bridge, const TurnRequest& request) {
  MCPConfig config;
  if (bridge)
    config.mcpServers["kelvo"] = MCPServer{{"mcp-approve"},
                                           bridge->executable,
                                           {{"KELVO_SOCKET", bridge->socket},
                                            {"KELVO_AGENT", request.agent.rawValue},
                                            {"KELVO_TURN", request.turn.rawValue}}};
  try {
    return json::encode(config);
  } catch (const std::exception&) {
    return {};
  }
}

FilteredHooks filterHooks(const json::Value& hooks, const std::set<std::string>& droppedEnv, bool privacy) {
  FilteredHooks result{json::Value::object(), 0};
  for (const auto& [event, groups] : hooks.items()) {
    if (!J::isArrayOfObjects(&groups)) continue;
    json::Value keptGroups = json::Value::array();
    for (const auto& group : groups) {
      const json::Value* entries = J::member(group, "hooks");
      json::Value kept = json::Value::array();
      if (J::isArrayOfObjects(entries))
        for (const auto& entry : *entries) {
          if (keepsHook(entry, droppedEnv, privacy))
            kept.push_back(entry);
          else
            ++result.removed;
        }
      if (kept.empty()) continue;
      json::Value keptGroup = group;
      keptGroup["hooks"] = std::move(kept);
      keptGroups.push_back(std::move(keptGroup));
    }
    if (!keptGroups.empty()) result.kept[event] = std::move(keptGroups);
  }
  return result;
}

}  // namespace ClaudeProfile

void writePrivate(std::string_view data, const fs::path& file) {
  auto [fd, temporary] = createTemporary(file);
  try {
    writeAll(fd, data, temporary);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  int closed = ::close(fd);
  if (closed != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    failWith(closed != 0 ? "cannot write a private file" : "cannot put a private file in place", file, error);
  }
}

}  // namespace kelvo
