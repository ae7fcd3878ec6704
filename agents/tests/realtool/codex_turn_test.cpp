// Codex turns as the daemon runs them: the command line and environment that
// CodexAdapter builds start the real tool from npm (offline, in a
// loopback-only namespace, against the fake OpenAI Responses API), and the
// parser the registry gives for Codex turns what it prints, and the session
// file it writes under the test's home, into the signals and finish the fleet
// relies on. With KELVO_UPDATE_FIXTURES=1 the outputs are kept as parser
// fixtures.
#include <filesystem>
#include <sstream>

#include "KelvoCore/untrusted_text.h"
#include "agents/adapters.h"
#include "agents/codex_adapter.h"
#include "agents/codex_sessions.h"
#include "agents/launch_environment.h"
#include "testing/tests/realtool/real_tool_test.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
namespace sig = agent_signal;
namespace fake = testing::fake;
using nlohmann::json;

constexpr const char* kModel = "gpt-6.2-sol";
constexpr const char* kKey = "sk-fake-openai-key";
constexpr double kPrimaryReset = 1'800'003'600;
constexpr double kSecondaryReset = 1'800'500'000;

// The rate-limit headers the ChatGPT backend sends with a reply; Codex copies
// them into its session file.
json limitHeaders(double primaryPercent) {
  return {{"x-codex-primary-used-percent", std::to_string(primaryPercent)},
          {"x-codex-primary-window-minutes", "300"},
          {"x-codex-primary-reset-at", std::to_string(static_cast<int64_t>(kPrimaryReset))},
          {"x-codex-secondary-used-percent", "12"},
          {"x-codex-secondary-window-minutes", "10080"},
          {"x-codex-secondary-reset-at", std::to_string(static_cast<int64_t>(kSecondaryReset))},
          {"x-codex-credits-has-credits", "false"},
          {"x-codex-credits-unlimited", "false"}};
}

json withHeaders(json reply, json headers) {
  reply["headers"] = std::move(headers);
  return reply;
}

struct Turn {
  LaunchSpec spec;
  testing::ToolResult result;
  std::vector<AgentSignal> signals;

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& s : signals) out.emplace_back(caseNames(Tag<AgentSignal>{})[s.index()]);
    return out;
  }
  template <class Case>
  std::vector<decltype(Case::_0)> all() const {
    std::vector<decltype(Case::_0)> out;
    for (const auto& s : signals)
      if (const auto* c = std::get_if<Case>(&s)) out.push_back(c->_0);
    return out;
  }
  // The first finish: the only one the turn runner passes on.
  Finish finish() const {
    auto found = all<sig::Finished>();
    if (found.empty()) ADD_FAILURE() << "no finish";
    return found.empty() ? Finish{} : found.front();
  }
  std::string thread() const {
    auto started = result.events("thread.started");
    return started.empty() ? std::string() : started.front().value("thread_id", "");
  }
  // The usage of the last turn.completed event, as the parser counts it.
  TokenUsage reportedUsage() const {
    auto done = result.events("turn.completed");
    if (done.empty()) return {};
    const json usage = done.back()["usage"];
    const int64_t cached = usage.value("cached_input_tokens", int64_t{0});
    return {usage.value("input_tokens", int64_t{0}) - cached, usage.value("output_tokens", int64_t{0}), cached,
            usage.value("cache_write_input_tokens", int64_t{0})};
  }
};

class CodexTurnTest : public testing::RealToolTest {
 protected:
  fs::path root() { return sandbox().home().parent_path(); }
  fs::path proj() { return sandbox().proj(); }

  LaunchEnvironment environment() {
    LaunchEnvironment env;
    env.base = sandbox().baseEnv();
    env.executables = {{Harness::codex, sandbox().tool("codex").string()}};
    env.paths = Paths{root() / "data", sandbox().home()};
    return env;
  }

  TurnRequest request(const std::string& prompt) {
    return TurnRequest{AgentID("agent-7"),
                       TurnID("turn-" + std::to_string(++turns_)),
                       prompt,
                       Candidate{Harness::codex, ModelID(kModel), Effort::high, BillingAPIKey{Provider::openai}},
                       proj().string(),
                       std::nullopt,
                       false,
                       std::nullopt,
                       kKey};
  }

  Turn run(const TurnRequest& req, json script, const std::string& fixture) {
    Turn turn;
    turn.spec = CodexAdapter().launch(req, environment());
    // Only this test points the built-in provider at the fake, and keeps
    // analytics off, both before the positionals.
    auto& args = turn.spec.arguments;
    const auto positionals = std::find(args.begin(), args.end(), "--");
    args.insert(positionals, {"-c", "openai_base_url=\"" + std::string(testing::kFakeApiUrl) + "/v1\"", "-c",
                              "analytics.enabled=false"});
    testing::ToolRun run;
    run.argv = {turn.spec.executable};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = turn.spec.environment;
    run.cwd = turn.spec.directory;
    run.input = turn.spec.input;
    run.script = std::move(script);
    turn.result = sandbox().run(run);
    testing::recordFixture("codex-turn-" + fixture + ".jsonl", sandbox().normalized(turn.result.out));

    auto parser = Adapters::parser(req, environment().paths);
    std::istringstream lines(turn.result.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty())
        for (auto& s : parser->consume(line)) turn.signals.push_back(std::move(s));
    for (auto& s : parser->end(turn.result.exitCode, turn.result.err)) turn.signals.push_back(std::move(s));
    return turn;
  }

  void expectRequests(const Turn& t) {
    auto posts = t.result.modelRequests();
    ASSERT_FALSE(posts.empty()) << t.result.err;
    for (const auto& post : posts) {
      EXPECT_EQ(post["path"], "/v1/responses");
      EXPECT_EQ(post["headers"]["authorization"], std::string("Bearer ") + kKey);
      EXPECT_EQ(post["body"]["model"], kModel);
    }
  }

 private:
  int turns_ = 0;
};

PlanUsage snapshot(const Turn& t, double primary) {
  auto found = t.all<sig::PlanUsage>();
  if (found.empty()) {
    ADD_FAILURE() << "no rate limits";
    return {};
  }
  PlanUsage s = found.front();
  EXPECT_EQ(s.plan, PlanID::chatgpt());
  EXPECT_EQ(s.windows, (std::vector<UsageWindow>{{"five_hour", primary / 100, kPrimaryReset},
                                                  {"seven_day", 0.12, kSecondaryReset}}));
  EXPECT_EQ(s.overage, Overage::rejected);
  return s;
}

TEST_F(CodexTurnTest, APlainAnswerWithTheSessionFilesRateLimits) {
  auto t = run(request("Say hello."),
               fake::script({withHeaders(fake::text("Hello. You said: {prompt}"), limitHeaders(42.5))}), "hello");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.err;
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"session", "text", "planUsage", "finished"})) << t.result.out;
  EXPECT_EQ(t.all<sig::Session>(), std::vector<std::string>{t.thread()});
  EXPECT_FALSE(snapshot(t, 42.5).limited);
  // The records the snapshot came from, for the session reader's own tests.
  auto log = CodexSessions::file(t.thread(), sandbox().home() / ".codex/sessions", t.all<sig::PlanUsage>().at(0).observedAt);
  ASSERT_TRUE(log);
  std::istringstream lines(testing::readFile(*log));
  std::string records;
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"rate_limits\"") != std::string::npos) records += line + "\n";
  EXPECT_FALSE(records.empty());
  testing::recordFixture("codex-session-limits.jsonl", sandbox().normalized(records));
  Finish f = t.finish();
  EXPECT_EQ(f.status, TurnStatus(TurnStatusSucceeded{}));
  EXPECT_EQ(f.text, "Hello. You said: Say hello.");
  EXPECT_EQ(f.model, ModelID(kModel));
  EXPECT_EQ(f.usage, t.reportedUsage());
  EXPECT_GT(f.usage.output, 0);
  expectRequests(t);
}

struct ToolCall {
  std::string name;
  json reply;
  std::vector<std::string> kinds;
  std::vector<std::string> activities;
  std::vector<std::string> changed;  // relative to the task folder
  std::string madeFile;
};

void PrintTo(const ToolCall& c, std::ostream* os) { *os << c.name; }

class CodexToolTest : public CodexTurnTest, public ::testing::WithParamInterface<ToolCall> {};

TEST_P(CodexToolTest, ToolCallsRunInTheWorkspaceSandbox) {
  const auto& c = GetParam();
  auto t = run(request("Do the thing."),
               fake::script({c.reply, fake::text("Tool finished: {tool_result}\n\nAll done.")}), c.name);
  ASSERT_EQ(t.result.exitCode, 0) << t.result.err;
  EXPECT_EQ(t.kinds(), c.kinds) << t.result.out;
  EXPECT_EQ(t.all<sig::Activity>(), c.activities);
  std::vector<std::string> changed;
  for (const auto& path : c.changed) changed.push_back((proj() / path).string());
  EXPECT_EQ(t.all<sig::FileChanged>(), changed);
  EXPECT_EQ(testing::readFile(proj() / c.madeFile), "hello from the fake model\n");
  Finish f = t.finish();
  EXPECT_EQ(f.status, TurnStatus(TurnStatusSucceeded{}));
  EXPECT_EQ(f.text, t.all<sig::Text>().back());
  EXPECT_NE(f.text.find("All done."), std::string::npos);
  EXPECT_EQ(f.usage, t.reportedUsage());
  expectRequests(t);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CodexToolTest,
    ::testing::Values(
        ToolCall{"command",
                 fake::tool("exec_command", {{"cmd", "echo hello from the fake model > made-by-shell.txt && echo done"}}),
                 {"session", "activity", "text", "planUsage", "finished"},
                 {"Running /bin/bash -lc 'echo hello from the fake…"},
                 {},
                 "made-by-shell.txt"},
        ToolCall{"patch",
                 fake::customTool("apply_patch",
                                  "*** Begin Patch\n*** Add File: hello.txt\n+hello from the fake model\n*** End Patch\n"),
                 {"session", "activity", "fileChanged", "activity", "fileChanged", "text", "planUsage", "finished"},
                 {"Editing files", "Editing files"},
                 {"hello.txt", "hello.txt"},
                 "hello.txt"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CodexTurnTest, AnApiErrorFailsTheTurn) {
  auto t = run(request("hello"), fake::script({}, fake::error(400, "fake: bad request")), "error400");
  EXPECT_EQ(t.result.exitCode, 1) << t.result.err;
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"session", "finished", "finished"})) << t.result.out;
  Finish f = t.finish();
  const std::string message = t.result.events("turn.failed").at(0)["error"]["message"];
  EXPECT_NE(message.find("fake: bad request"), std::string::npos) << message;
  EXPECT_EQ(f.status, TurnStatus(TurnStatusFailed{UntrustedText(message).shortened(160)}));
  EXPECT_EQ(f.usage, TokenUsage::zero);
  EXPECT_EQ(t.result.modelRequests().size(), 1u) << "a 400 is not retried";
}

TEST_F(CodexTurnTest, AUsageLimitCapsTheTurnUntilTheSessionFilesReset) {
  // What the ChatGPT backend answers when the plan is used up; Codex does not retry it.
  json usedUp = withHeaders(fake::error(429, "fake: limit"), limitHeaders(100));
  usedUp["error"]["type"] = "usage_limit_reached";
  auto t = run(request("hello"), fake::script({}, usedUp), "capped");
  EXPECT_EQ(t.result.exitCode, 1) << t.result.err;
  ASSERT_FALSE(t.result.events("turn.failed").empty()) << t.result.out;
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"session", "planUsage", "finished", "planUsage", "finished"}))
      << t.result.out;
  EXPECT_TRUE(snapshot(t, 100).limited);
  EXPECT_EQ(t.finish().status, TurnStatus(TurnStatusCapped{PlanID::chatgpt(), kPrimaryReset}));
}

TEST_F(CodexTurnTest, ReconnectNoticesDoNotEndTheTurn) {
  json dropped = {{"drop", true}};
  auto t = run(request("hello"),
               fake::script({dropped, dropped, fake::text("Answer after the dropped streams.")}), "reconnect");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.err;
  const auto notices = t.result.events("error");
  ASSERT_EQ(notices.size(), 2u) << t.result.out;
  for (const auto& notice : notices)
    EXPECT_EQ(notice.value("message", "").rfind("Reconnecting... ", 0), 0u) << notice.dump();
  // Without rate-limit headers Codex still records limits, all empty.
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"session", "text", "planUsage", "finished"})) << t.result.out;
  EXPECT_EQ(t.all<sig::PlanUsage>().at(0).windows, std::vector<UsageWindow>{});
  EXPECT_EQ(t.finish().status, TurnStatus(TurnStatusSucceeded{}));
  EXPECT_EQ(t.finish().text, "Answer after the dropped streams.");
  EXPECT_EQ(t.result.modelRequests().size(), 3u);
}

TEST_F(CodexTurnTest, AResumedThreadKeepsItsIdAndItsHistory) {
  auto first = run(request("first question"), fake::script({fake::text("First answer.")}), "resume-1");
  ASSERT_EQ(first.result.exitCode, 0) << first.result.err;
  const std::string thread = first.thread();
  ASSERT_FALSE(thread.empty());

  auto req = request("second question");
  req.sessionRef = thread;
  auto second = run(req, fake::script({fake::text("Second answer. You said: {prompt}")}), "resume-2");
  ASSERT_EQ(second.result.exitCode, 0) << second.result.err;
  EXPECT_EQ(second.all<sig::Session>(), std::vector<std::string>{thread});
  EXPECT_EQ(second.finish().status, TurnStatus(TurnStatusSucceeded{}));
  EXPECT_EQ(second.finish().text, "Second answer. You said: second question");
  const std::string input = second.result.modelRequests().at(0)["body"]["input"].dump();
  EXPECT_NE(input.find("first question"), std::string::npos);
  EXPECT_NE(input.find("First answer."), std::string::npos);
}

TEST_F(CodexTurnTest, PrivacyModeIgnoresTheUsersConfiguration) {
  // A configuration that would send the turn nowhere: ignored in privacy mode.
  sandbox().write("home/.codex/config.toml", "openai_base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"wrong\"\n");
  auto req = request("hello");
  req.privacy = true;
  auto t = run(req, fake::script({fake::text("Private answer.")}), "privacy");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.err;
  EXPECT_EQ(t.finish().status, TurnStatus(TurnStatusSucceeded{}));
  EXPECT_EQ(t.finish().text, "Private answer.");
  expectRequests(t);
}

}  // namespace
}  // namespace kelvo
