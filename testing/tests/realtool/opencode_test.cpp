// opencode from npm, run offline against the fake Chat Completions API through an
// API-key provider, with the command line the opencode adapter builds.
#include <filesystem>
#include <set>

#include "testing/tests/realtool/real_tool_test.h"

namespace kelvo::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Scenario {
  std::string name;
  std::vector<json> replies;
  json fallback;
  int exitCode;
  std::vector<std::string> eventTypes;  // the event types printed, in order
  std::vector<std::string> madeFiles;
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class OpencodeTest : public RealToolTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(OpencodeTest, RunsTheTurnOffline) {
  const auto& c = GetParam();
  // opencode asks the model for a session title beside the turn; that request
  // gets its own answer so the turn's replies stay in order.
  auto script = fake::withSide(fake::script(c.replies, c.fallback), "You are a title generator",
                               fake::text("Fake title"));
  auto r = run({sandbox().tool("opencode").string(), "run", "--format", "json", "--model",
                "fake/fake-model", "hello"},
               sandbox().opencodeEnv(), script);
  recordFixture("opencode-" + c.name + ".jsonl", sandbox().normalized(r.out));
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;

  std::vector<std::string> types;
  std::set<std::string> sessions;
  for (const auto& e : r.events()) {
    types.push_back(e.value("type", ""));
    sessions.insert(e.value("sessionID", ""));
  }
  EXPECT_EQ(types, c.eventTypes) << r.out;
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.begin()->rfind("ses_", 0), 0u);
  for (const auto& file : c.madeFiles) EXPECT_TRUE(fs::exists(sandbox().proj() / file)) << file;

  auto posts = r.modelRequests();
  ASSERT_FALSE(posts.empty());
  for (const auto& p : posts) {
    EXPECT_EQ(p["path"], "/v1/chat/completions");
    EXPECT_EQ(p["headers"]["authorization"], "Bearer sk-fake-opencode-key");
    EXPECT_EQ(p["body"]["model"], "fake-model");
  }
}

const json kAfterTool = fake::text("Tool finished: {tool_result}\n\nAll done.");

INSTANTIATE_TEST_SUITE_P(
    Scenarios, OpencodeTest,
    ::testing::Values(
        Scenario{"hello", {fake::text("Hello from the fake OpenAI server. You said: {prompt}")}, fake::text("Done."), 0,
                 {"step_start", "text", "step_finish"}, {}},
        Scenario{"tools",
                 {fake::tool("bash", {{"command", "touch made-by-shell.txt && echo hi-from-shell"},
                                      {"description", "Create a file and greet"}}),
                  fake::tool("write", {{"filePath", "hello.txt"}, {"content", "hello from the fake model\n"}}),
                  kAfterTool},
                 fake::text("Done."), 0,
                 {"step_start", "tool_use", "step_finish", "step_start", "tool_use", "step_finish", "step_start",
                  "text", "step_finish"},
                 {"made-by-shell.txt", "hello.txt"}},
        Scenario{"error401", {}, fake::error(401, "fake: incorrect API key"), 1, {"error"}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::testing
