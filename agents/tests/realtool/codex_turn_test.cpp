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

// How a run differs: the fake's address from the user's own configuration
// rather than from this test, and a stop while the fake holds a reply.
struct Launch {
  bool addressFromConfig = false;
  bool interrupt = false;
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


  Turn run(const TurnRequest& req, json script, const std::string& fixture, const Launch& how = {}) {
    Turn turn;
    turn.spec = CodexAdapter().launch(req, environment());
    // Only this test points the built-in provider at the fake, and keeps
    // analytics off, both before the positionals.
    auto& args = turn.spec.arguments;
    std::vector<std::string> added{"-c", "analytics.enabled=false"};
    if (!how.addressFromConfig)
      added.insert(added.end(), {"-c", "openai_base_url=\"" + std::string(testing::kFakeApiUrl) + "/v1\""});
    args.insert(std::find(args.begin(), args.end(), "--"), added.begin(), added.end());
    testing::ToolRun run;
    run.interruptAtStall = how.interrupt;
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
    // The command line holds nothing the tool ignores with a warning item.
    for (const auto& item : t.result.events("item.completed"))
      EXPECT_NE(item["item"].value("type", ""), "error") << item.dump();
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

// These replies carry no rate-limit headers, as on an API key: the session
// file's limits have no window, and no snapshot is reported.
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
                 {"session", "activity", "text", "finished"},
                 {"Running /bin/bash -lc 'echo hello from the fake…"},
                 {},
                 "made-by-shell.txt"},
        ToolCall{"patch",
                 fake::customTool("apply_patch",
                                  "*** Begin Patch\n*** Add File: hello.txt\n+hello from the fake model\n*** End Patch\n"),
                 {"session", "activity", "fileChanged", "activity", "fileChanged", "text", "finished"},
                 {"Editing files", "Editing files"},
                 {"hello.txt", "hello.txt"},
                 "hello.txt"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CodexTurnTest, AnApiErrorFailsTheTurn) {
  auto t = run(request("hello"), fake::script({}, fake::error(400, "fake: bad request")), "error400");
  EXPECT_EQ(t.result.exitCode, 1) << t.result.err;
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"session", "finished", "finished"})) << t.result.out;
  Finish f = t.finish();
  // The tool passes the API's whole error body on; the user reads its sentence.
  const std::string message = t.result.events("turn.failed").at(0)["error"]["message"];
  EXPECT_EQ(json::parse(message)["error"]["message"], "fake: bad request") << message;
  EXPECT_EQ(f.status, TurnStatus(TurnStatusFailed{"fake: bad request"}));
  EXPECT_EQ(f.usage, TokenUsage::zero);
  EXPECT_EQ(t.result.modelRequests().size(), 1u) << "a 400 is not retried";
  expectRequests(t);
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
  // Without rate-limit headers (an API key's turn) Codex still records
  // limits, all empty: they say nothing of the ChatGPT plan.
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"session", "text", "finished"})) << t.result.out;
  EXPECT_EQ(t.finish().status, TurnStatus(TurnStatusSucceeded{}));
  EXPECT_EQ(t.finish().text, "Answer after the dropped streams.");
  EXPECT_EQ(t.result.modelRequests().size(), 3u);
}

// A turn asks twice (a command, then the answer), and the fake counts the
// same for every request, so every turn uses what the first did while the
// tool reports the thread's growing total.
TEST_F(CodexTurnTest, AResumedThreadKeepsItsIdItsHistoryAndEachTurnsTokens) {
  auto turnScript = [](const std::string& answer) {
    return fake::script({fake::tool("exec_command", {{"cmd", "echo working"}}), fake::text(answer)});
  };
  auto first = run(request("first question"), turnScript("First answer."), "resume-1");
  ASSERT_EQ(first.result.exitCode, 0) << first.result.err;
  const std::string thread = first.thread();
  ASSERT_FALSE(thread.empty());
  const TokenUsage once = first.reportedUsage();
  EXPECT_EQ(first.finish().usage, once);
  ASSERT_GT(once.total(), 0);

  for (int depth = 2; depth <= 3; ++depth) {
    auto req = request("question " + std::to_string(depth));
    req.sessionRef = thread;
    auto next = run(req, turnScript("Answer " + std::to_string(depth) + ". You said: {prompt}"),
                    "resume-" + std::to_string(depth));
    ASSERT_EQ(next.result.exitCode, 0) << next.result.err;
    EXPECT_EQ(next.all<sig::Session>(), std::vector<std::string>{thread});
    EXPECT_EQ(next.kinds(), (std::vector<std::string>{"session", "activity", "text", "finished"})) << next.result.out;
    EXPECT_EQ(next.finish().status, TurnStatus(TurnStatusSucceeded{}));
    EXPECT_EQ(next.finish().text, "Answer " + std::to_string(depth) + ". You said: question " + std::to_string(depth));
    EXPECT_EQ(next.reportedUsage().output, depth * once.output) << "the tool reports the thread's total";
    EXPECT_EQ(next.finish().usage, once) << "turn " << depth;
    const std::string input = next.result.modelRequests().at(0)["body"]["input"].dump();
    EXPECT_NE(input.find("first question"), std::string::npos);
    EXPECT_NE(input.find("First answer."), std::string::npos);
    expectRequests(next);
  }
  // The session file's records the parser reads, for its own tests.
  auto log = CodexSessions::fileOfAnyDay(thread, sandbox().home() / ".codex/sessions");
  ASSERT_TRUE(log);
  std::istringstream lines(testing::readFile(*log));
  std::string records;
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"task_started\"") != std::string::npos || line.find("\"total_token_usage\"") != std::string::npos)
      records += line + "\n";
  testing::recordFixture("codex-session-resume-3.jsonl", sandbox().normalized(records));
}

TEST_F(CodexTurnTest, AStoppedTurnGivesNoLogLineAsItsReason) {
  json held = fake::text("Never finished.");
  held["stall"] = 120;
  auto t = run(request("hello"), fake::script({held}), "interrupted", {false, true});
  EXPECT_NE(t.result.exitCode, 0) << t.result.out;
  EXPECT_TRUE(t.result.events("turn.completed").empty()) << t.result.out;
  EXPECT_TRUE(t.result.events("turn.failed").empty()) << t.result.out;
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"session", "finished"})) << t.result.out;
  EXPECT_EQ(t.finish().status,
            TurnStatus(TurnStatusFailed{"The agent quit with code " + std::to_string(t.result.exitCode) +
                                        " and gave no reason."}))
      << t.result.err;
}

TEST_F(CodexTurnTest, PrivacyModeIgnoresTheUsersConfigurationButItsAddress) {
  // The user's configuration: the address of the provider, and settings a
  // privacy-mode turn leaves out (a model that does not exist, an MCP server
  // that would fail to start).
  sandbox().write("home/.codex/config.toml", "openai_base_url = \"" + std::string(testing::kFakeApiUrl) +
                                                 "/v1\"\nmodel = \"wrong\"\n\n[mcp_servers.mine]\n"
                                                 "command = \"/nonexistent/server\"\n");
  auto req = request("hello");
  req.privacy = true;
  auto t = run(req, fake::script({fake::text("Private answer.")}), "privacy", {true, false});
  ASSERT_EQ(t.result.exitCode, 0) << t.result.err;
  EXPECT_EQ(t.finish().status, TurnStatus(TurnStatusSucceeded{}));
  EXPECT_EQ(t.finish().text, "Private answer.");
  expectRequests(t);
}

}  // namespace
}  // namespace kelvo
