// Copilot from npm, run offline (its offline mode, the fake as its own model provider)
// with the command line the Copilot adapter builds, and its argument errors.
#include "testing/tests/realtool/real_tool_test.h"

namespace kelvo::testing {
namespace {

using nlohmann::json;

class CopilotTest : public RealToolTest {
 protected:
  ToolResult copilot(std::vector<std::string> args, std::optional<json> script = std::nullopt) {
    args.insert(args.begin(), sandbox().tool("copilot").string());
    return run(args, sandbox().copilotEnv(), std::move(script));
  }

  // "-p", the prompt, the model and the tool rules, as the adapter gives them.
  static std::vector<std::string> promptArgs() {
    return {"-p", "hello", "--model", "gpt-5.4", "--allow-tool", "write",
            "--deny-tool", "shell(rm)", "--deny-tool", "shell(git push)"};
  }
};

TEST_F(CopilotTest, PromptPrintsThePlainAnswer) {
  auto r = copilot(promptArgs(), fake::script({fake::text("Hello from the fake OpenAI server. You said: {prompt}")}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  recordFixture("copilot-hello.txt", sandbox().normalized(r.out));
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Hello from the fake OpenAI server. You said: hello");
  auto posts = r.modelRequests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer sk-fake-copilot-key");
  EXPECT_EQ(posts[0]["body"]["model"], "gpt-5.4");
}

TEST_F(CopilotTest, LastingApiErrorExitsNonZeroWithTheReasonOnStandardError) {
  auto r = copilot(promptArgs(), fake::script({}, fake::error(401, "fake: incorrect API key")));
  recordFixture("copilot-error401.txt", sandbox().normalized(r.out));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Authentication failed"), std::string::npos) << r.err;
}

TEST_F(CopilotTest, UnknownOptionIsRefusedBeforeAnyRequest) {
  auto r = copilot({"--no-such-option"}, fake::script({}));
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("unexpected argument '--no-such-option'"), std::string::npos) << r.err;
  EXPECT_TRUE(r.modelRequests().empty());
}

}  // namespace
}  // namespace kelvo::testing
