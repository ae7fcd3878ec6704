// Copilot turns as the daemon runs them: the command line CopilotAdapter
// builds starts the real tool from npm, offline (its offline mode with the
// fake Chat Completions API as its own provider, set in the environment the
// adapter passes on unchanged), and the parser the backends choose, made
// before the tool starts, turns what it printed, its exit and its session
// log into signals. Failures the user meets (no sign-in, a
// refused key) must reach the finish as the tool's own headline, not as the
// summary table it prints last. With KELVO_UPDATE_FIXTURES=1 the outputs are
// kept as parser fixtures.
#include <filesystem>
#include <fstream>

#include "agents/adapters.h"
#include "agents/copilot_adapter.h"
#include "agents/launch_environment.h"
#include "agents/plain_text_parser.h"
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

// The parser reports the session the summary names, then the finish.
Finish onlyFinish(const testing::AgentTurn& t) {
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"session", "finished"})) << t.result.err;
  EXPECT_EQ(t.all<agent_signal::Session>(), std::vector<std::string>{sessionOf(t)});
  return t.finish();
}

// A scripted reply with other token counts than the fake's own.
json withUsage(json reply, json usage) {
  reply["usage"] = std::move(usage);
  return reply;
}

// The lines of the session's log that tell its runs and their usage apart.
std::string usageLines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);)
    for (const char* type : {"\"session.start\"", "\"session.resume\"", "\"session.usage_record\"",
                             "\"session.shutdown\""})
      if (line.find(std::string("{\"type\":") + type) == 0) out += line + "\n";
  return out;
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

  TurnRequest request(const std::string& prompt, const char* model = kModel) {
    return TurnRequest{AgentID("agent-5"),
                       TurnID("turn-" + std::to_string(++turns_)),
                       prompt,
                       Candidate{Harness::copilot, ModelID(model), Effort::high, BillingPlan{PlanID::copilot()}},
                       sandbox().proj().string(),
                       std::nullopt,
                       false,
                       std::nullopt,
                       std::nullopt};
  }

  testing::AgentTurn run(const TurnRequest& req, json script, const std::string& fixture, bool signedIn = true) {
    const LaunchEnvironment env = environment(signedIn);
    testing::AgentTurn turn;
    turn.spec = CopilotAdapter().launch(req, env);
    auto parser = Adapters::parser(req, env.paths);  // before the tool starts, as the backends make it
    turn.result = testing::start(sandbox(), turn.spec, std::move(script));
    testing::parse(turn, *parser);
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

// The summary's "Tokens" row adds up every turn of a resumed session and
// rounds; each turn reports its own tokens, from the session's log.
TEST_F(CopilotTurnTest, AResumedSessionKeepsItsHistoryAndEachTurnItsOwnTokens) {
  const json firstUsage = {{"input", 1200}, {"output", 70}, {"cached", 200}};
  auto first = run(request("first question"), fake::script({withUsage(fake::text("First answer."), firstUsage)}),
                   "resume-1");
  ASSERT_EQ(first.result.exitCode, 0) << first.result.err;
  const std::string session = sessionOf(first);
  ASSERT_FALSE(session.empty()) << first.result.err;
  EXPECT_EQ(onlyFinish(first).usage, (TokenUsage{1000, 70, 200, 0}));

  auto req = request("second question");
  req.sessionRef = session;
  const json secondUsage = {{"input", 2400}, {"output", 140}, {"cached", 400}};
  auto second = run(req, fake::script({withUsage(fake::text("Second answer. You said: {prompt}"), secondUsage)}),
                    "resume-2");
  ASSERT_EQ(second.result.exitCode, 0) << second.result.err;
  EXPECT_EQ(std::vector<std::string>(second.spec.arguments.end() - 2, second.spec.arguments.end()),
            (std::vector<std::string>{"--resume", session}));
  Finish f = onlyFinish(second);
  EXPECT_EQ(f.text, "Second answer. You said: second question");
  EXPECT_EQ(f.usage, (TokenUsage{2000, 140, 400, 0}));
  EXPECT_NE(second.result.err.find("\u2191 3.6k (600 cached) \u2022 \u2193 210"), std::string::npos)
      << "the summary counts the whole session: " << second.result.err;
  ASSERT_EQ(second.result.modelRequests().size(), 1u);
  const std::string conversation = second.result.modelRequests()[0]["body"]["messages"].dump();
  EXPECT_NE(conversation.find("first question"), std::string::npos);
  EXPECT_NE(conversation.find("First answer."), std::string::npos);

  // Two deep: a tool call makes two model requests in the turn, both counted.
  req = request("third question");
  req.sessionRef = session;
  auto third = run(req,
                   fake::script({withUsage(fake::tool("bash", {{"command", "echo three"}, {"description", "Say three"}}),
                                           {{"input", 5000}, {"output", 10}}),
                                 withUsage(fake::text("Third answer."), {{"input", 6000}, {"output", 20}})}),
                   "resume-3");
  ASSERT_EQ(third.result.exitCode, 0) << third.result.err;
  EXPECT_EQ(third.all<agent_signal::Session>(), std::vector<std::string>{session});
  EXPECT_EQ(third.finish().usage, (TokenUsage{11000, 30, 0, 0}));
  EXPECT_EQ(third.finish().permissionDenials, 0);
  const std::string conversation3 = third.result.modelRequests()[0]["body"]["messages"].dump();
  EXPECT_NE(conversation3.find("Second answer."), std::string::npos);
  testing::recordFixture("copilot-turn-resume-3.events.jsonl",
                         sandbox().normalized(usageLines(PlainTextParser::SessionLog::file(
                             environment().paths.copilotSessions(), session))));
}

// In prompt mode no one can approve a call that needs it; a deny rule
// refuses its calls too. Both are denials, and nothing runs.
TEST_F(CopilotTurnTest, RefusedShellCallsAreDenials) {
  sandbox().write("proj/keep.txt", "keep\n");
  auto t = run(request("Tidy up."),
               fake::script({fake::tool("bash", {{"command", "cat /etc/hostname"}, {"description", "Read hostname"}}),
                             fake::tool("bash", {{"command", "ls /etc"}, {"description", "List etc"}}),
                             fake::tool("bash", {{"command", "rm keep.txt"}, {"description", "Remove keep"}}),
                             fake::tool("bash", {{"command", "echo fine"}, {"description", "Say fine"}}),
                             fake::text("Could not.")}),
               "denied");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.err;
  EXPECT_NE(t.result.out.find("Denied, no one to approve"), std::string::npos) << t.result.out;
  EXPECT_TRUE(std::filesystem::exists(sandbox().proj() / "keep.txt"));
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"denied", "denied", "denied", "session", "finished"}));
  EXPECT_EQ(t.all<agent_signal::Denied>(),
            (std::vector<std::string>{"shell: cat /etc/hostname", "shell: ls /etc", "shell: rm keep.txt"}));
  Finish f = t.finish();
  EXPECT_EQ(f.permissionDenials, 3);
  EXPECT_EQ(f.status, TurnStatus(TurnStatusSucceeded{}));
}

// The files a turn changed are read from what Copilot prints of its edit
// calls. Models named "gpt-..." get its patch tool, others its edit and
// create tools; each prints its own kind of headline.
struct Edits {
  std::string name;
  const char* model;
  std::vector<json> calls;  // the model's tool calls, {proj} for the folder
  std::vector<std::string> files;
  bool filesKnown;
};

void PrintTo(const Edits& c, std::ostream* os) { *os << c.name; }

class CopilotEditsTest : public CopilotTurnTest, public ::testing::WithParamInterface<Edits> {};

// "{proj}" in the call's input becomes the working folder.
json inFolder(json call, const std::string& folder) {
  std::string text = call.dump();
  for (size_t at; (at = text.find("{proj}")) != std::string::npos;) text.replace(at, 6, folder);
  return json::parse(text);
}

TEST_P(CopilotEditsTest, TheChangedFilesComeFromTheEditHeadlines) {
  const auto& c = GetParam();
  sandbox().write("proj/README.md", "# demo\n");
  sandbox().write("proj/src/.keep", "");
  std::vector<json> replies;
  for (const json& call : c.calls) replies.push_back(inFolder(call, sandbox().proj().string()));
  replies.push_back(fake::text("Updated README.md to describe add."));
  auto t = run(request("Update README.md to describe add", c.model), fake::script(replies), c.name);
  ASSERT_EQ(t.result.exitCode, 0) << t.result.err;
  EXPECT_EQ(t.all<agent_signal::FileChanged>(), c.files) << t.result.out;
  const Finish f = t.finish();
  EXPECT_EQ(f.filesKnown, c.filesKnown) << t.result.out << t.result.err;
  EXPECT_EQ(f.status, TurnStatus(TurnStatusSucceeded{}));
}

INSTANTIATE_TEST_SUITE_P(
    Edits, CopilotEditsTest,
    ::testing::Values(
        Edits{"edit",
              "claude-sonnet-5-5",
              {fake::tool("edit", {{"path", "{proj}/README.md"}, {"old_str", "# demo"}, {"new_str", "# demo: add"}})},
              {"README.md"},
              true},
        Edits{"create",
              "claude-sonnet-5-5",
              {fake::tool("create", {{"path", "{proj}/src/add notes.md"}, {"file_text", "add\nadds\n"}})},
              {"src/add notes.md"},
              true},
        // Outside the folder a write needs approval, which no one gives in prompt mode.
        Edits{"write-refused",
              "claude-sonnet-5-5",
              {fake::tool("create", {{"path", "{proj}/../outside.md"}, {"file_text", "x\n"}}),
               fake::tool("edit", {{"path", "{proj}/README.md"}, {"old_str", "no such text"}, {"new_str", "x"}})},
              {},
              true},
        Edits{"no-change", "claude-sonnet-5-5", {}, {}, true},
        Edits{"patch",
              "gpt-6.1-sol",
              {fake::customTool("apply_patch",
                                "*** Begin Patch\n*** Update File: README.md\n@@\n-# demo\n+# demo: add\n"
                                "*** Add File: src/add.md\n+add\n*** End Patch\n")},
              {"README.md", "src/add.md"},
              true},
        // What a command changed, its output does not say.
        Edits{"shell",
              "claude-sonnet-5-5",
              {fake::tool("bash", {{"command", "echo add >> README.md"}, {"description", "Describe add"}})},
              {},
              false}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (auto& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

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
  EXPECT_EQ(t.finish().status, TurnStatus(TurnStatusFailed{c.reason})) << t.result.err;
  EXPECT_EQ(t.all<agent_signal::Session>().size(), sessionOf(t).empty() ? 0u : 1u);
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
