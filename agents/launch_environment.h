#pragma once
// The environment and tool executables every agent tool starts with. A
// daemon started by systemd or by the tray application lacks what the
// user's shell start-up files set up, so at start we run the user's login
// shell once (at most 6 s) to print its environment, append the usual tool
// folders to PATH, and scrub the variables that would point a tool at
// another endpoint or other credentials. The result is an immutable value
// shared by every adapter.
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/async.h"
#include "KelvoCore/environment.h"
#include "KelvoCore/paths.h"
#include "agents/turn_contract.h"

namespace kelvo {

// Every agent tool, in the harness order, with its executable's name.
inline constexpr std::array<std::pair<Harness, std::string_view>, 7> kHarnessExecutables{{
    {Harness::claudeCode, "claude"},
    {Harness::codex, "codex"},
    {Harness::cursor, "cursor-agent"},
    {Harness::opencode, "opencode"},
    {Harness::copilot, "copilot"},
    {Harness::grok, "grok"},
    {Harness::ombrel, "ombrel"},
}};

// How the login shell is run; tests shorten it and use a manual clock.
struct ShellProbe {
  async::Clock* clock = &async::systemClock();
  async::Duration timeout = std::chrono::seconds(6);
};

struct LaunchEnvironment {
  Environment base;                           // scrubbed, with HOME and PATH set
  std::map<Harness, std::string> executables;  // absolute paths of the tools found
  Paths paths;
  std::vector<std::string> dropped;  // names the scrub removed, ascending

  static constexpr std::array<std::string_view, 23> deniedNames{
      "OPENAI_API_KEY",          "OPENAI_BASE_URL",         "OPENAI_API_BASE",          "OPENAI_ORG_ID",
      "OPENAI_ORGANIZATION",     "OPENAI_PROJECT",          "CODEX_API_KEY",            "CURSOR_API_KEY",
      "GEMINI_API_KEY",          "GOOGLE_API_KEY",          "XAI_API_KEY",              "OPENROUTER_API_KEY",
      "AWS_BEARER_TOKEN_BEDROCK", "COPILOT_API_KEY",        "GITHUB_COPILOT_TOKEN",     "OPENCODE_CONFIG",
      "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",   "CLAUDE_CODE_USE_FOUNDRY",
      "GROK_WS_URL",             "GROK_MODELS_LIST_URL",    "GROK_CLI_CHAT_PROXY_BASE_URL"};
  static constexpr std::array<std::string_view, 6> deniedPrefixes{
      "ANTHROPIC_", "ORV_CLAUDE_", "ORV_CODEX_", "ORV_TERMINAL_", "AZURE_OPENAI_", "ORVANE"};

  // Runs the login shell (or falls back to `processEnv`) and builds the
  // value. Never fails.
  static async::awaitable<LaunchEnvironment> capture(Paths paths, Environment processEnv, ShellProbe probe = {});

  // The tool's path; throws AdapterError::notInstalled without one.
  const std::string& executable(const Harness& harness) const;

  static bool isDenied(std::string_view name, std::string_view value);

  struct Scrubbed {
    Environment kept;
    std::vector<std::string> dropped;
  };
  static Scrubbed scrub(const Environment& env);

  // The first folder of `path` holding an executable file `name`; empty and
  // relative entries are skipped, so the working folder never supplies one.
  static std::optional<std::string> which(std::string_view name, std::string_view path);

  // The environment the user's login shell sets up, or none.
  static async::awaitable<std::optional<Environment>> loginShellEnvironment(Environment processEnv,
                                                                            ShellProbe probe = {});
  // SHELL when it names an executable file, else the account's shell, else /bin/sh.
  static std::string loginShell(const Environment& processEnv);

  friend bool operator==(const LaunchEnvironment&, const LaunchEnvironment&) = default;
};

}  // namespace kelvo
