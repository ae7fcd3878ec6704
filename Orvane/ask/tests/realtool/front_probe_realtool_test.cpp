// The front probe on the agent tools as npm installs them: each started by its
// name from node_modules/.bin in a pseudo-terminal (script(1) stands in for
// the terminal window) in a project folder, offline in a loopback-only
// namespace, where it sits at its first prompt. The probe, reading the real
// /proc from outside, must take it for the agent it is and pick its newest
// session in that folder. npm makes `claude` a link to a native "claude.exe"
// and `codex` a node script that starts a native binary of its own.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "KelvoCore/process_tree.h"
#include "Orvane/ask/front_probe.h"
#include "testing/tests/realtool/real_tool_test.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using kelvo::FrontContext;
using kelvo::Harness;
using kelvo::Paths;
using kelvo::testing::ToolSandbox;
namespace ProcessTree = kelvo::ProcessTree;

struct ToolCase {
  const char* tool;
  Harness harness;
  std::map<std::string, std::string> (ToolSandbox::*env)() const;
  // Writes a session of the tool's own shape, as an interactive run leaves it.
  void (*session)(const fs::path& home, const std::string& ref, const std::string& folder, fs::file_time_type modified);
};

void writeAt(const fs::path& file, const std::string& text, fs::file_time_type modified) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
  fs::last_write_time(file, modified);
}

std::string claudeFolderName(std::string folder) {
  for (char& c : folder)
    if (c == '/' || c == '.') c = '-';
  return folder;
}

const ToolCase kTools[] = {
    {"claude", Harness::claudeCode, &ToolSandbox::claudeEnv,
     [](const fs::path& home, const std::string& ref, const std::string& folder, fs::file_time_type modified) {
       const nlohmann::json line = {{"type", "user"},
                                    {"cwd", folder},
                                    {"sessionId", ref},
                                    {"entrypoint", "cli"},
                                    {"message", {{"role", "user"}, {"content", "fix the tests in " + ref}}}};
       writeAt(home / ".claude/projects" / claudeFolderName(folder) / (ref + ".jsonl"), line.dump(), modified);
     }},
    {"codex", Harness::codex, &ToolSandbox::codexEnv,
     [](const fs::path& home, const std::string& ref, const std::string& folder, fs::file_time_type modified) {
       const nlohmann::json meta = {{"type", "session_meta"},
                                    {"payload", {{"id", ref}, {"cwd", folder}, {"originator", "codex_cli_rs"}}}};
       const nlohmann::json user = {{"type", "response_item"},
                                    {"payload",
                                     {{"type", "message"},
                                      {"role", "user"},
                                      {"content", {{{"type", "input_text"}, {"text", "fix the tests in " + ref}}}}}}};
       writeAt(home / ".codex/sessions/2026/12/16" / ("rollout-2026-12-16T09-00-00-" + ref + ".jsonl"),
               meta.dump() + "\n" + user.dump(), modified);
     }},
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.tool; }

// Every process below `pid`, nearest first.
std::vector<int32_t> below(int32_t pid) {
  std::vector<int32_t> out = ProcessTree::children(pid);
  for (size_t i = 0; i < out.size(); ++i)
    for (int32_t child : ProcessTree::children(out[i])) out.push_back(child);
  return out;
}

// The first process below us whose name is `name` and whose arguments hold `word`.
std::optional<int32_t> findBelow(const std::string& name, const std::string& word) {
  for (int32_t pid : below(::getpid())) {
    if (ProcessTree::name(pid) != name) continue;
    for (const auto& a : ProcessTree::arguments(pid))
      if (a == word) return pid;
  }
  return std::nullopt;
}

class FrontProbeRealToolTest : public kelvo::testing::RealToolTest, public ::testing::WithParamInterface<ToolCase> {
 protected:
  void TearDown() override {
    // The namespace's first process: with it goes everything the tool started.
    if (auto inner = findBelow("bash", "--inner")) ::kill(*inner, SIGKILL);
    if (running_.joinable()) running_.join();
  }

  std::thread running_;
};

TEST_P(FrontProbeRealToolTest, FindsTheAgentInTheTerminalAndItsNewestSession) {
  const ToolCase& c = GetParam();
  const std::string proj = sandbox().proj().string();
  const fs::path home = sandbox().home();
  // Two sessions here, the second the newer, and a newer one elsewhere.
  const auto now = fs::file_time_type::clock::now();
  c.session(home, "0d5c1f2e-1111-4a7b-9c3d-5e6f7a8b9c01", proj, now - std::chrono::minutes(30));
  c.session(home, "0d5c1f2e-2222-4a7b-9c3d-5e6f7a8b9c02", proj, now - std::chrono::minutes(20));
  c.session(home, "0d5c1f2e-3333-4a7b-9c3d-5e6f7a8b9c03", (home / "elsewhere").string(), now - std::chrono::minutes(1));
  // Claude Code past its first-run questions, so it waits at the folder's trust question.
  sandbox().write("home/.claude.json", R"({"hasCompletedOnboarding":true,"theme":"dark"})");

  kelvo::testing::ToolRun run;
  // A pipe that stays open keeps the terminal's input from ending.
  run.argv = {"/bin/sh", "-c", std::string("sleep 60 | script -qfec ") + c.tool + " /dev/null"};
  run.env = (sandbox().*c.env)();
  run.env["SHELL"] = "/bin/bash";
  run.env["TERM"] = "xterm-256color";
  run.cwd = proj;
  run.timeoutSeconds = 60;
  running_ = std::thread([this, run] { sandbox().run(run); });

  const Paths paths{sandbox().home().parent_path() / "data", home};
  FrontContext found;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < giveUp) {
    if (const auto terminal = findBelow("script", c.tool)) {
      FrontProbe::Sources sources{[&] {
                                    return std::optional(FrontProbe::ActiveWindow{*terminal, "XTerm"});
                                  },
                                  FrontProbe::ProcessTable::system()};
      found = FrontProbe::current(paths, std::time(nullptr), sources);
      if (found.session) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(found.workspace, proj);
  ASSERT_TRUE(found.session) << "the agent in the terminal was not found";
  EXPECT_EQ(found.session->harness, c.harness);
  EXPECT_EQ(found.session->ref, "0d5c1f2e-2222-4a7b-9c3d-5e6f7a8b9c02");
}

INSTANTIATE_TEST_SUITE_P(Npm, FrontProbeRealToolTest, ::testing::ValuesIn(kTools));

}  // namespace
}  // namespace orvane
