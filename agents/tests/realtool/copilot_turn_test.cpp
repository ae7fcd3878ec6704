// Copilot turns as the daemon runs them: the command line CopilotAdapter
// builds starts the real tool from npm, offline (its offline mode with the
// fake Chat Completions API as its own provider, set in the environment the
// adapter passes on unchanged), and PlainTextParser turns what it printed
// and its exit into the finish. Failures the user meets (no sign-in, a
// refused key) must reach the finish as the tool's own headline, not as the
// summary table it prints last. With KELVO_UPDATE_FIXTURES=1 the outputs are
// kept as parser fixtures.
#include "agents/copilot_adapter.h"
#include "agents/launch_environment.h"
#include "agents/tests/realtool/agent_turn.h"
#include "testing/tests/realtool/real_tool_test.h"

namespace kelvo {
namespace {

using nlohmann::json;
namespace fake = testing::fake;

constexpr const char* kModel = "gpt-5.4";

// The session the tool offers to resume, from its closing summary.
std::string sessionOf(const testing::AgentTurn& t) {
  const std::string& err = t.result.err;
  const std::string mark = "--resume=";
  const auto at = err.find(mark);
  if (at == std::string::npos) return {};
  const auto from = at + mark.size();
  return err.substr(from, err.find('\n', from) - from);
}

// The parser reports only the finish.
Finish onlyFinish(const testing::AgentTurn& t) {
  EXPECT_EQ(t.kinds(), std::vector<std::string>{"finished"});
  return t.finish();
}

class CopilotTurnTest : public testing::RealToolTest {
 protected:
  LaunchEnvironment environment(bool signedIn = true) {
    LaunchEnvironment env;
    env.base = signedIn ? sandbox().copilotEnv() : sandbox().baseEnv();
    env.executables = {{Harness::copilot, sandbox().tool("copilot").string()}};
    env.paths = Paths{sandbox().home().parent_path() / "data", sandbox().home()};
    return env;
  }

  TurnRequest request(const std::string& prompt) {
    return TurnRequest{AgentID("agent-5"),
                       TurnID("turn-" + std::to_string(++turns_)),
                       prompt,
                       Candidate{Harness::copilot, ModelID(kModel), Effort::high, BillingPlan{PlanID::copilot()}},
                       sandbox().proj().string(),
                       std::nullopt,
                       false,
                       std::nullopt,
                       std::nullopt};
  }

  testing::AgentTurn run(const TurnRequest& req, json script, const std::string& fixture, bool signedIn = true) {
    auto turn = testing::runTurn(sandbox(), CopilotAdapter(), req, environment(signedIn), std::move(script));
    testing::recordFixture("copilot-turn-" + fixture + ".txt", sandbox().normalized(turn.result.out));
    testing::recordFixture("copilot-turn-" + fixture + ".stderr.txt", sandbox().normalized(turn.result.err));
    return turn;
  }

 private:
  int turns_ = 0;
};

TEST_F(CopilotTurnTest, APlainAnswer) {
  auto t = run(request("Say hello."), fake::script({fake::text("Hello. You said: {prompt}")}), "hello");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.err;
  Finish f = onlyFinish(t);
  EXPECT_EQ(f.status, TurnStatus(TurnStatusSucceeded{}));
  EXPECT_EQ(f.text, "Hello. You said: Say hello.");
  EXPECT_EQ(f.model, ModelID(kModel));
  auto posts = t.result.modelRequests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(posts[0]["body"]["model"], kModel);
}

TEST_F(CopilotTurnTest, ATaskStartingWithADashIsThePrompt) {
  auto t = run(request("-x marks the spot"), fake::script({fake::text("You said: {prompt}")}), "dash");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.err;
  EXPECT_EQ(t.spec.arguments.front(), "--prompt=-x marks the spot");
  EXPECT_EQ(onlyFinish(t).text, "You said: -x marks the spot");

  // The tool's short form refuses such a task before asking the model.
  auto spec = t.spec;
  spec.arguments.front() = "-x marks the spot";
  spec.arguments.insert(spec.arguments.begin(), "-p");
  auto refused = testing::start(sandbox(), spec, fake::script({}));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("error: Invalid command format."), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.modelRequests().empty());
}

TEST_F(CopilotTurnTest, AResumedSessionKeepsItsHistory) {
  auto first = run(request("first question"), fake::script({fake::text("First answer.")}), "resume-1");
  ASSERT_EQ(first.result.exitCode, 0) << first.result.err;
  const std::string session = sessionOf(first);
  ASSERT_FALSE(session.empty()) << first.result.err;

  auto req = request("second question");
  req.sessionRef = session;
  auto second = run(req, fake::script({fake::text("Second answer. You said: {prompt}")}), "resume-2");
  ASSERT_EQ(second.result.exitCode, 0) << second.result.err;
  EXPECT_EQ(std::vector<std::string>(second.spec.arguments.end() - 2, second.spec.arguments.end()),
            (std::vector<std::string>{"--resume", session}));
  EXPECT_EQ(onlyFinish(second).text, "Second answer. You said: second question");
  ASSERT_EQ(second.result.modelRequests().size(), 1u);
  const std::string conversation = second.result.modelRequests()[0]["body"]["messages"].dump();
  EXPECT_NE(conversation.find("first question"), std::string::npos);
  EXPECT_NE(conversation.find("First answer."), std::string::npos);
}

struct Failure {
  std::string name;
  bool signedIn;
  json script;
  std::string reason;
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class CopilotFailureTest : public CopilotTurnTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(CopilotFailureTest, AFailedRunEndsWithTheToolsHeadline) {
  const auto& c = GetParam();
  auto t = run(request("hello"), c.script, c.name, c.signedIn);
  EXPECT_EQ(t.result.exitCode, 1) << t.result.err;
  EXPECT_EQ(onlyFinish(t).status, TurnStatus(TurnStatusFailed{c.reason})) << t.result.err;
  for (const auto& r : t.result.requests)
    if (r.value("method", "") == "DNS") {
      EXPECT_EQ(r["path"], "api.github.com") << "only the sign-in is looked up";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CopilotFailureTest,
    ::testing::Values(Failure{"not-signed-in", false, fake::script({}), "Error: No authentication information found."},
                      Failure{"error401", true, fake::script({}, fake::error(401, "fake: incorrect API key")),
                              "Authentication failed with provider at http://127.0.0.1:8123/v1 (HTTP 401)."}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (auto& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

}  // namespace
}  // namespace kelvo
