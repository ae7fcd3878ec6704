#pragma once
// The settings a Claude Code turn runs with. The user's own settings file may
// point the tool at another endpoint, carry credentials or run hooks that
// re-route requests, and a turn must reach the vendor's standard endpoint
// with the user's own sign-in. So the tool never reads that file: `build`
// reads it, keeps what is safe (permissions without "defaultMode", hooks
// that are not part of a request router, and outside privacy mode five
// harmless keys), adds deny rules that keep agents off credential files,
// neutralises endpoint and credential variables set by the project's
// settings files, and gives one document that the adapter hands to the tool
// as a private per-turn file. Its notes tell the user what was routed
// around; agent detection shows them too.
//
// Documents are compact JSON with sorted keys. Unreadable or malformed
// settings never fail a build: they count as empty.
//
// Per-turn files are written by `writePrivate`: created 0600 from the start
// (exclusive create of a temporary file, write, fsync, rename), so no other
// user can ever read a settings or MCP file, not even for a moment.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "KelvoCore/json_value.h"
#include "agents/turn_contract.h"

namespace kelvo {

namespace ClaudeProfile {

// The vendor's standard endpoint: what a turn's requests must reach.
inline constexpr std::string_view kStandardHost = "api.anthropic.com";
inline constexpr std::string_view kStandardURL = "https://api.anthropic.com";

// Added to every profile, in this order. The keyring commands of both
// systems are denied: a server may be a Mac, and this computer's keyring is
// read with secret-tool.
inline constexpr std::string_view kDenyRules[] = {
    "Read(~/.claude/.credentials.json)",     "Edit(~/.claude/.credentials.json)",
    "Read(~/.codex/auth.json)",              "Edit(~/.codex/auth.json)",
    "Bash(security find-generic-password*)", "Bash(security dump-keychain*)",
    "Bash(secret-tool lookup*)",             "Bash(secret-tool search*)",
};
// Copied unchanged from the user's settings outside privacy mode.
inline constexpr std::string_view kCopiedKeys[] = {"enabledPlugins", "extraKnownMarketplaces", "includeCoAuthoredBy",
                                                   "alwaysThinkingEnabled", "outputStyle"};

struct Built {
  std::string settings;            // compact JSON, sorted keys
  std::vector<std::string> notes;  // for the user, in the order produced
  friend bool operator==(const Built&, const Built&) = default;
};

struct FilteredHooks {
  json::Value kept;  // an object
  int removed = 0;
};

// Never fails.
Built build(const std::filesystem::path& userSettings, const std::string& workspace,
            const std::filesystem::path& home, bool privacy);
// Only the deny rules and an empty "env": for runs that ignore the user's setup.
Built contained();
// {"mcpServers": {"kelvo": ...}} starting `executable mcp-approve` with the
// socket, agent and turn; no server without a bridge. Empty when it cannot
// be written.
std::string bridgeConfig(const std::optional<PermissionBridge>& bridge, const TurnRequest& request);
// Drops hook commands that belong to a request router ("orvane" in them, or
// a dropped variable as $NAME or ${NAME}) and, in privacy mode, every hook
// that is not a command; groups and events left empty go too.
FilteredHooks filterHooks(const json::Value& hooks, const std::set<std::string>& droppedEnv, bool privacy);

}  // namespace ClaudeProfile

// Writes `data` to `file` with mode 0600 from the first byte: a temporary
// file beside it made with O_CREAT|O_EXCL, written, synced and renamed over
// the target. Throws std::filesystem::filesystem_error.
void writePrivate(std::string_view data, const std::filesystem::path& file);

}  // namespace kelvo
