// Codex from npm, run offline against the fake OpenAI Responses API with the command
// line the Codex adapter builds: a text answer, a shell command, a file patch, an API
// error, and a resumed session.
#include <filesystem>

#include "testing/tests/realtool/real_tool_test.h"

namespace kelvo::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// "openai" is the built-in provider, pointed at the fake by openai_base_url; it
// retries failed requests with back-off, so error cases use the provider "fake",
// which has no retries (see ToolSandbox::codexEnv).
std::vector<std::string> execArgs(const std::string& provider) {
  return {"--json", "--skip-git-repo-check", "-m", "gpt-6.2-sol",
          "-c", "model_reasoning_effort=high",
          "-c", "sandbox_mode=\"workspace-write\"",
          "-c", "model_provider=" + provider, "-"};
}

class CodexTest : public RealToolTest {
 protected:
  ToolResult codex(std::vector<std::string> head, const std::string& provider, json script,
                   const std::string& prompt = "hello") {
    std::vector<std::string> argv = {sandbox().tool("codex").string(), "exec"};
    argv.insert(argv.end(), head.begin(), head.end());
    auto tail = execArgs(provider);
    argv.insert(argv.end(), tail.begin(), tail.end());
    return run(argv, sandbox().codexEnv(), std::move(script), prompt);
  }
};

struct Scenario {
  std::string name;
  std::string provider;
  json script;
  int exitCode;
  std::string lastEvent;  // the turn's closing event
  json firstItem;         // fields of the first completed item, paths as fixtures show them
  std::string madeFile;   // a file the turn made in the working folder
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class CodexScenarioTest : public CodexTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(CodexScenarioTest, RunsTheTurnOffline) {
  const auto& c = GetParam();
  auto r = codex({}, c.provider, c.script);
  recordFixture("codex-" + c.name + ".jsonl", sandbox().normalized(r.out));
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;

  auto events = r.events();
  ASSERT_GE(events.size(), 3u) << r.out;
  EXPECT_EQ(events.front()["type"], "thread.started");
  EXPECT_TRUE(events.front()["thread_id"].is_string());
  EXPECT_EQ(events.back()["type"], c.lastEvent);
  auto items = r.events("item.completed");
  if (!c.firstItem.is_null()) {
    ASSERT_FALSE(items.empty()) << r.out;
    auto item = json::parse(sandbox().normalized(items.front()["item"].dump()));
    for (const auto& [key, value] : c.firstItem.items()) EXPECT_EQ(item[key], value) << key;
  }
  if (!c.madeFile.empty()) {
    EXPECT_EQ(readFile(sandbox().proj() / c.madeFile), "hello from the fake model\n");
  }

  auto posts = r.modelRequests();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0]["path"], "/v1/responses");
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer sk-fake-openai-key");
  EXPECT_EQ(posts[0]["body"]["stream"], true);
  EXPECT_EQ(posts[0]["body"]["model"], "gpt-6.2-sol");
  if (c.exitCode != 0) {
    EXPECT_EQ(posts.size(), 1u) << "the provider without retries retried";
  }
}

const std::string kPatch =
    "*** Begin Patch\n*** Add File: hello.txt\n+hello from the fake model\n*** End Patch\n";
const json kAfterTool = fake::text("Tool finished: {tool_result}\n\nAll done.");

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CodexScenarioTest,
    ::testing::Values(
        Scenario{"hello", "openai",
                 fake::script({fake::text("Hello from the fake OpenAI server. You said: {prompt}")}), 0,
                 "turn.completed",
                 {{"type", "agent_message"}, {"text", "Hello from the fake OpenAI server. You said: hello"}}, ""},
        Scenario{"command", "openai",
                 fake::script({fake::tool("exec_command",
                                          {{"cmd", "echo hello from the fake model > made-by-shell.txt && echo done"}}),
                               kAfterTool}),
                 0, "turn.completed",
                 {{"type", "command_execution"}, {"exit_code", 0}, {"aggregated_output", "done\n"},
                  {"status", "completed"}},
                 "made-by-shell.txt"},
        Scenario{"patch", "openai", fake::script({fake::customTool("apply_patch", kPatch), kAfterTool}), 0,
                 "turn.completed",
                 {{"type", "file_change"},
                  {"changes", {{{"path", "/home/dev/proj/hello.txt"}, {"kind", "add"}}}},
                  {"status", "completed"}},
                 "hello.txt"},
        Scenario{"error500", "fake", fake::script({}, fake::error(500, "fake: the server had an error")), 1,
                 "turn.failed", nullptr, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(CodexTest, BuiltInProviderFallsBackFromTheRefusedWebSocket) {
  auto r = codex({}, "openai", fake::script({fake::text("hi")}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto http = r.httpRequests();
  ASSERT_EQ(http.size(), 2u);
  EXPECT_EQ(http[0]["method"], "GET");
  EXPECT_EQ(http[0]["path"], "/v1/responses");
  EXPECT_EQ(http[0]["headers"]["upgrade"], "websocket");
  EXPECT_EQ(http[1]["method"], "POST");
  EXPECT_TRUE(r.events("error").empty()) << "a refusal with 426 should cost no reconnect attempts";
}

TEST_F(CodexTest, ResumedThreadSendsTheEarlierTurn) {
  auto first = codex({}, "openai", fake::script({fake::text("First answer.")}), "first question");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  auto thread = first.events().front()["thread_id"].get<std::string>();

  auto second = codex({"resume", thread}, "openai",
                      fake::script({fake::text("Second answer. You said: {prompt}")}), "second question");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  recordFixture("codex-resume-2.jsonl", sandbox().normalized(second.out));
  EXPECT_EQ(second.events().front()["thread_id"], thread);
  auto input = second.modelRequests().at(0)["body"]["input"].dump();
  EXPECT_NE(input.find("first question"), std::string::npos);
  EXPECT_NE(input.find("First answer."), std::string::npos);
  EXPECT_FALSE(fs::is_empty(sandbox().home() / ".codex" / "sessions"));
}

}  // namespace
}  // namespace kelvo::testing
