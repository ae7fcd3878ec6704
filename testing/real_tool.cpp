#include "testing/real_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/component.h"

namespace kelvo::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kSetupFailed = 125;  // netns-run.sh's status when it could not set up

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string runnerScript() { return sourcePath("testing/realtools/netns-run.sh"); }

// Starts `argv` with a bare PATH, standard input from /dev/null and both outputs
// into `log`, and waits for it. Returns its exit status, or -1 when it died of a signal.
int spawnAndWait(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto value = json::parse(line, nullptr, false);
    if (value.is_object()) lines.push_back(std::move(value));
  }
  return lines;
}

void writeEnvFile(const fs::path& file, const std::map<std::string, std::string>& env) {
  std::ofstream out(file, std::ios::binary);
  for (const auto& [name, value] : env) out << name << '=' << value << '\0';
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string dashed(std::string path) {
  for (auto& c : path) {
    if (c == '/') c = '-';
  }
  return path;
}

}  // namespace

std::optional<fs::path> realToolsBin() {
  const char* bin = std::getenv("KELVO_REALTOOLS_BIN");
  if (bin == nullptr || *bin == '\0') return std::nullopt;
  for (const char* tool : {"claude", "codex", "opencode", "copilot"}) {
    if (!fs::exists(fs::path(bin) / tool)) return std::nullopt;
  }
  return fs::path(bin);
}

bool loopbackNamespaceAvailable() {
  static const bool available = [] {
    TempDir scratch;
    return spawnAndWait({"/bin/bash", runnerScript(), "--probe"}, scratch / "probe.log") == 0;
  }();
  return available;
}

namespace fake {

json text(const std::string& text) { return {{"text", text}}; }

json tool(const std::string& name, json input) {
  return {{"tool", {{"name", name}, {"input", std::move(input)}}}};
}

json customTool(const std::string& name, const std::string& input) {
  return {{"tool", {{"name", name}, {"input", input}, {"custom", true}}}};
}

json error(int status, const std::string& message) {
  return {{"error", {{"status", status}, {"message", message}}}};
}

json script(std::vector<json> replies, json fallback) {
  return {{"replies", std::move(replies)}, {"default", std::move(fallback)}};
}

json withSide(json script, const std::string& when, json reply) {
  reply["when"] = when;
  script["side"].push_back(std::move(reply));
  return script;
}

}  // namespace fake

std::vector<json> ToolResult::events() const { return jsonLines(out); }

std::vector<json> ToolResult::events(const std::string& type) const {
  std::vector<json> found;
  for (auto& e : events()) {
    if (e.value("type", "") == type) found.push_back(std::move(e));
  }
  return found;
}

std::vector<json> ToolResult::httpRequests() const {
  std::vector<json> found;
  for (const auto& r : requests) {
    if (r.value("method", "") != "DNS") found.push_back(r);
  }
  return found;
}

std::vector<json> ToolResult::modelRequests() const {
  std::vector<json> found;
  for (const auto& r : requests) {
    if (r.value("method", "") == "POST") found.push_back(r);
  }
  return found;
}

ToolResult runInLoopbackNamespace(const ToolRun& run, const fs::path& scratch) {
  fs::create_directories(scratch);
  std::vector<std::string> argv = {"/bin/bash", runnerScript(),
                                   "--cwd", run.cwd.string(),
                                   "--env-file", (scratch / "env").string(),
                                   "--stdout", (scratch / "stdout").string(),
                                   "--stderr", (scratch / "stderr").string(),
                                   "--timeout", std::to_string(run.timeoutSeconds),
                                   "--port", std::to_string(kFakeApiPort)};
  writeEnvFile(scratch / "env", run.env);
  if (run.input) {
    std::ofstream(scratch / "stdin", std::ios::binary) << *run.input;
    argv.insert(argv.end(), {"--stdin", (scratch / "stdin").string()});
  }
  if (run.script) {
    std::ofstream(scratch / "script.json") << run.script->dump(2);
    argv.insert(argv.end(), {"--script", (scratch / "script.json").string(),
                             "--log", (scratch / "requests.jsonl").string()});
  }
  if (run.interruptAtStall) argv.push_back("--interrupt-at-stall");
  if (run.leftovers) argv.insert(argv.end(), {"--leftovers", run.leftovers->string()});
  for (const auto& [what, where] : run.binds) argv.insert(argv.end(), {"--bind", what.string() + ":" + where.string()});
  argv.push_back("--");
  argv.insert(argv.end(), run.argv.begin(), run.argv.end());

  ToolResult result;
  result.exitCode = spawnAndWait(argv, scratch / "runner.log");
  auto runnerLog = readFile(scratch / "runner.log");
  if (result.exitCode == kSetupFailed && runnerLog.find("netns-run:") != std::string::npos) {
    throw std::runtime_error("the loopback-only namespace could not be set up: " + runnerLog);
  }
  result.out = readFile(scratch / "stdout");
  result.err = readFile(scratch / "stderr");
  result.requests = jsonLines(readFile(scratch / "requests.jsonl"));
  return result;
}

ToolSandbox::ToolSandbox(fs::path bin) : bin_(std::move(bin)) {
  for (const char* dir : {"home", "proj", "tmp"}) fs::create_directories(root_ / dir);
}

std::map<std::string, std::string> ToolSandbox::baseEnv() const {
  return {{"PATH", bin_.string() + ":/usr/bin:/bin"},
          {"HOME", home().string()},
          // Codex refuses to put its helpers in a home inside the temporary folder;
          // a temporary folder of the sandbox's own keeps it content.
          {"TMPDIR", (root_ / "tmp").string()},
          {"LANG", "C.UTF-8"}};
}

std::map<std::string, std::string> ToolSandbox::claudeEnv() const {
  auto env = baseEnv();
  env.insert({{"ANTHROPIC_BASE_URL", kFakeApiUrl},
              {"ANTHROPIC_API_KEY", "sk-ant-fake-key"},
              {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
              {"DISABLE_TELEMETRY", "1"},
              {"DISABLE_AUTOUPDATER", "1"},
              {"DISABLE_ERROR_REPORTING", "1"}});
  return env;
}

std::map<std::string, std::string> ToolSandbox::codexEnv() const {
  const std::string url = std::string(kFakeApiUrl) + "/v1";
  write("home/.codex/config.toml",
        "openai_base_url = \"" + url + "\"\n"
        "\n[analytics]\nenabled = false\n"
        // Its sandbox guards a folder of each writable root, /tmp among them, with a
        // mount point it makes and removes there; runs side by side share /tmp and
        // break each other's mounts. The sandbox's own TMPDIR stays writable.
        "\n[sandbox_workspace_write]\nexclude_slash_tmp = true\n"
        "\n[model_providers.fake]\n"
        "name = \"fake\"\n"
        "base_url = \"" + url + "\"\n"
        "env_key = \"OPENAI_API_KEY\"\n"
        "wire_api = \"responses\"\n"
        "request_max_retries = 0\n"
        "stream_max_retries = 0\n"
        "supports_websockets = false\n");
  auto env = baseEnv();
  env.insert({{"OPENAI_API_KEY", "sk-fake-openai-key"}, {"CODEX_API_KEY", "sk-fake-openai-key"}});
  return env;
}

std::map<std::string, std::string> ToolSandbox::opencodeEnv() const {
  json config = {
      {"autoupdate", false},
      {"share", "disabled"},
      {"provider",
       {{"fake",
         {{"npm", "@ai-sdk/openai-compatible"},
          {"name", "Fake"},
          {"options", {{"baseURL", std::string(kFakeApiUrl) + "/v1"}, {"apiKey", "{env:FAKE_API_KEY}"}}},
          {"models", {{"fake-model", {{"name", "Fake model"}}}}}}}}}};
  write("home/.config/opencode/opencode.json", config.dump(2));
  auto env = baseEnv();
  env.insert({{"FAKE_API_KEY", "sk-fake-opencode-key"},
              {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
              {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
              {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
              {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"}});
  return env;
}

std::map<std::string, std::string> ToolSandbox::copilotEnv() const {
  auto env = baseEnv();
  env.insert({{"COPILOT_OFFLINE", "true"},
              {"COPILOT_AUTO_UPDATE", "false"},
              {"COPILOT_PROVIDER_BASE_URL", std::string(kFakeApiUrl) + "/v1"},
              {"COPILOT_PROVIDER_API_KEY", "sk-fake-copilot-key"},
              {"COPILOT_MODEL", "gpt-5.4"}});
  return env;
}

void ToolSandbox::installClaudeForDaemon(bool subscription) const {
  std::string launcher = "#!/bin/sh\n";
  for (const auto& [name, value] : claudeEnv())
    if (name != "PATH" && name != "HOME" && name != "TMPDIR" && name != "LANG" && name != "ANTHROPIC_API_KEY")
      launcher += "export " + name + "='" + value + "'\n";
  launcher += "exec '" + tool("claude").string() + "' \"$@\"\n";
  const fs::path file = write("home/.local/bin/claude", launcher);
  fs::permissions(file, fs::perms::owner_all);
  if (!subscription) return;
  // Far-future expiry: the tool never tries to refresh it.
  write("home/.claude/.credentials.json",
        json{{"claudeAiOauth",
              {{"accessToken", "sk-ant-oat01-fake"},
               {"refreshToken", "sk-ant-ort01-fake"},
               {"expiresAt", 4102444800000},
               {"scopes", {"user:inference", "user:profile"}},
               {"subscriptionType", "max"}}}}
            .dump());
}

fs::path ToolSandbox::writeApproverConfig(const std::string& name, const std::string& decision,
                                          const fs::path& log) const {
  json server = {{"command", python()},
                 {"args", {sourcePath("testing/realtools/fake_approver.py"), "--decision", decision,
                           "--log", log.string()}}};
  return write(name + "-mcp.json", json{{"mcpServers", {{name, server}}}}.dump(2));
}

fs::path ToolSandbox::write(const std::string& relative, const std::string& content) const {
  return root_.write(relative, content);
}

ToolResult ToolSandbox::run(const ToolRun& run) const {
  return runInLoopbackNamespace(run, root_ / ("run-" + std::to_string(++runs_)));
}

std::string ToolSandbox::normalized(const std::string& text) const {
  std::string out = text;
  const std::string root = root_.path().string();
  replaceAll(out, root + "/proj", "/home/dev/proj");
  replaceAll(out, root + "/home", "/home/dev");
  replaceAll(out, root + "/tmp", "/tmp");
  replaceAll(out, dashed(root + "/proj"), "-home-dev-proj");
  return out;
}

void recordFixture(const std::string& name, const std::string& text) {
  const char* update = std::getenv("KELVO_UPDATE_FIXTURES");
  if (update == nullptr || std::string(update) != "1") return;
  fs::path file = sourcePath("testing/fixtures/" + name);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace kelvo::testing
