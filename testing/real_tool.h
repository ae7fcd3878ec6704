#pragma once
// Runs the real agent tools from npm offline, for the realtool tests.
//
// Every run goes through testing/realtools/netns-run.sh: fresh network, PID and mount
// namespaces with loopback as the only device, the scripted fake model API
// (testing/realtools/fake_api.py) on 127.0.0.1, and the tool's whole environment
// given here (nothing of the test's own leaks in). A fresh namespace per run means
// every port is free, so all runs use one fixed port and one fixed base URL.
// The tools never run any other way: without a namespace the tests skip (and fail
// in CI, through KELVO_REQUIRE_COMPONENT).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace kelvo::testing {

// The folder of the installed tools' executables (KELVO_REALTOOLS_BIN, printed by
// testing/realtools/install.sh), when it is set and holds them.
std::optional<std::filesystem::path> realToolsBin();
// Whether a loopback-only namespace can be made here; probed once.
bool loopbackNamespaceAvailable();

// Scripts of the fake model API: replies taken in order, one per model request.
namespace fake {
nlohmann::json text(const std::string& text);
nlohmann::json tool(const std::string& name, nlohmann::json input);
// A free-form tool call (Codex's apply_patch): the input is plain text.
nlohmann::json customTool(const std::string& name, const std::string& input);
nlohmann::json error(int status, const std::string& message);
// `fallback` answers every request after the replies run out.
nlohmann::json script(std::vector<nlohmann::json> replies, nlohmann::json fallback = text("Done."));
// Answers requests whose body holds `when` without taking a reply (title calls).
nlohmann::json withSide(nlohmann::json script, const std::string& when, nlohmann::json reply);
}  // namespace fake

inline constexpr int kFakeApiPort = 8123;
inline constexpr const char* kFakeApiUrl = "http://127.0.0.1:8123";

struct ToolRun {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // the tool's whole environment
  std::filesystem::path cwd;
  std::optional<std::string> input;  // standard input; /dev/null when absent
  std::optional<nlohmann::json> script;  // the fake API's script; no fake when absent
  int timeoutSeconds = 180;  // a bound for a hung tool; a loaded machine slows opencode a lot
  // Stop the tool as the daemon does (SIGINT to its group) once the fake holds a
  // stream: a reply with "stall" in the script.
  bool interruptAtStall = false;
  // When set, receives what the command left running ("PID NAME ARGS" lines, empty
  // when nothing), given 10 s to end after the command did.
  std::optional<std::filesystem::path> leftovers;
  // Folders mounted over others inside the namespace alone: {what, where}.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;
};

struct ToolResult {
  int exitCode = -1;
  std::string out;
  std::string err;
  // What the fake received, in order: HTTP requests and name lookups (method "DNS",
  // the name as path).
  std::vector<nlohmann::json> requests;

  // The standard-output lines that are JSON objects, in order.
  std::vector<nlohmann::json> events() const;
  // The events whose "type" is `type`.
  std::vector<nlohmann::json> events(const std::string& type) const;
  // The HTTP requests, without the name lookups.
  std::vector<nlohmann::json> httpRequests() const;
  // The POST requests: those that asked the model for a reply.
  std::vector<nlohmann::json> modelRequests() const;
};

// Runs one command in a loopback-only namespace; `scratch` receives the runner's
// files. Throws std::runtime_error when the namespace or the fake cannot be set up.
ToolResult runInLoopbackNamespace(const ToolRun& run, const std::filesystem::path& scratch);

// One test's world for a tool: a private root holding the home folder, the working
// folder "proj" and a temporary folder, plus the quiet offline set-up of each tool.
class ToolSandbox {
 public:
  explicit ToolSandbox(std::filesystem::path bin);

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path proj() const { return root_ / "proj"; }
  std::filesystem::path tool(const std::string& name) const { return bin_ / name; }

  // PATH (the tools, then /usr/bin:/bin), HOME, TMPDIR, LANG.
  std::map<std::string, std::string> baseEnv() const;
  // Claude Code: the fake's URL, a dummy key, telemetry, updates and error reports off.
  std::map<std::string, std::string> claudeEnv() const;
  // Codex: writes ~/.codex/config.toml (the built-in provider pointed at the fake, a
  // provider "fake" without retries or WebSockets, analytics off) and gives a dummy key.
  std::map<std::string, std::string> codexEnv() const;
  // opencode: writes ~/.config/opencode/opencode.json with the provider "fake" (model
  // "fake/fake-model", Chat Completions); updates, sharing and downloads off.
  std::map<std::string, std::string> opencodeEnv() const;
  // Copilot: offline mode with the fake as its own provider (Chat Completions).
  std::map<std::string, std::string> copilotEnv() const;
  // Claude Code as the daemon finds it, offline: an executable `claude` in
  // ~/.local/bin that starts the real tool pointed at the fake API (the daemon scrubs
  // endpoint variables from the tools' environment, so only the tool's own start can
  // set one), and a stored subscription sign-in the tool accepts without asking the
  // network, so no API key has to be saved. Without `subscription` the tool is
  // signed out: it then runs only on an API key the daemon gives it.
  void installClaudeForDaemon(bool subscription = true) const;
  // opencode as the daemon finds it, offline: ~/.local/bin/opencode starts the real
  // tool with its downloads off, and the user's opencode.json points the built-in
  // "openai" (Responses) and "anthropic" (Messages) providers at the fake, each with
  // the catalog's opencode models of its provider. The key comes from the daemon.
  void installOpencodeForDaemon() const;
  // Copilot as the daemon finds it: ~/.local/bin/copilot starts the real tool in its
  // offline mode with the fake as its own provider.
  void installCopilotForDaemon() const;

  // An MCP configuration that starts fake_approver.py as server `name`, answering
  // every permission request with `decision` ("allow" or "deny"); it logs to `log`.
  std::filesystem::path writeApproverConfig(const std::string& name, const std::string& decision,
                                            const std::filesystem::path& log) const;
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

  ToolResult run(const ToolRun& run) const;

  // `text` with this sandbox's folders as fixtures show them: /home/dev/proj, /home/dev.
  std::string normalized(const std::string& text) const;

 private:
  // ~/.local/bin/`name`: exports `env` (but PATH, HOME, TMPDIR, LANG and the
  // names in `skip`) and starts the real tool.
  void installLauncher(const std::string& name, const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& skip = {}) const;

  TempDir root_;
  std::filesystem::path bin_;
  mutable int runs_ = 0;
};

// With KELVO_UPDATE_FIXTURES=1, writes `text` to testing/fixtures/`name`: the recorded
// output later parser tests read. Otherwise does nothing.
void recordFixture(const std::string& name, const std::string& text);

}  // namespace kelvo::testing
