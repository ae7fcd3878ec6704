// Remote turns against a real sshd on 127.0.0.1 (loopback_sshd.h), under
// dash and under bash as the server's /bin/sh, so the connector runs under
// both.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agents/adapters.h"
#include "agents/remote.h"
#include "agents/tests/remote_support.h"
#include "agents/tests/sshd/loopback_sshd.h"
#include "testing/component.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::runUntil;
using SignIn = HarnessStatus::SignIn;

constexpr const char* kHost = testing::kSshHost;

class RemoteOverSsh : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string missing = server_.start(GetParam() == std::string("bash"));
    KELVO_REQUIRE_COMPONENT("sshd", missing.empty(), missing);
    const auto shell = sshRun("/bin/sh -c 'if [ -n \"${BASH_VERSION-}\" ]; then echo bash; else echo dash; fi'");
    ASSERT_EQ(shell.stdout, std::string(GetParam()) + "\n") << shell.stderr;
  }

  Spawn::Captured capture(Spawn::Command command) {
    return testing::runAwaitable(ctx_, Spawn::capture(std::move(command), 60s));
  }
  Spawn::Captured sshRun(const std::string& command) {
    return capture({ssh_.string(), Remote::sshArguments(kHost, command), env_, std::nullopt, std::nullopt});
  }

  void tool(const std::string& name, bool present) { server_.tool(name, present); }
  void install() {
    const ServerReport report = Remote::check(box_, true, ssh_.string(), env_);
    ASSERT_EQ(report.error, std::nullopt);
  }

  std::shared_ptr<RunningTurn> startTurn(const TurnRequest& request, std::shared_ptr<testing::ParserRecord> parsed) {
    return Remote::start(ctx_.get_executor(), request, kHost, ssh_.string(), env_,
                         std::make_unique<testing::RecordingParser>(std::move(parsed)));
  }
  // A turn whose tool runs until it is stopped, once the tool and its pid
  // file are there.
  void startBlockedTurn(Harness harness) {
    install();
    testing::writeExecutable(remoteHome_ / "block", "");
    turn_ = startTurn(testing::serverRequest(harness, "~"), parsed_);
    ASSERT_TRUE(eventually([&] { return fs::exists(record_ / "up") && readFile(pidFile("t1")).ends_with("\n"); }));
  }
  bool eventually(const std::function<bool()>& done) { return runUntil(ctx_, done); }
  fs::path pidFile(const std::string& turn) const { return server_.pidFile(turn); }

  asio::io_context ctx_;
  testing::LoopbackSshd server_{ctx_};
  const fs::path& remoteHome_ = server_.remoteHome;
  const fs::path& record_ = server_.record;
  const fs::path& ssh_ = server_.ssh;
  const Environment& env_ = server_.env;
  Server box_{"box", kHost, "~"};
  std::shared_ptr<testing::ParserRecord> parsed_ = std::make_shared<testing::ParserRecord>();
  std::shared_ptr<RunningTurn> turn_;
};

INSTANTIATE_TEST_SUITE_P(Shells, RemoteOverSsh, ::testing::Values("dash", "bash"));

TEST_P(RemoteOverSsh, InstallThenDoctor) {
  EXPECT_EQ(Remote::check(box_, false, ssh_.string(), env_).error,
            "The connector is not on the server. Add it again in Settings.");
  install();
  const fs::path installed = remoteHome_ / Remote::connectorPath;
  EXPECT_EQ(readFile(installed), Remote::script);
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(installed.string() + ".new"));

  auto found = [](Harness h, std::string name, SignIn signIn, std::optional<Billing> billing,
                  std::vector<std::string> notes) {
    return HarnessStatus{
        h, "/root/.local/bin/" + name, name + " 9.9", signIn, std::move(billing), false, std::move(notes)};
  };
  const std::string keyNote = "Signed in with an API key there. Orvane runs servers on plan sign-ins only.";
  struct Case {
    const char* name;
    std::optional<std::string> claude;  // its status output; none: not installed
    std::optional<std::string> codex;
    std::vector<HarnessStatus> expected;
  };
  const Case cases[] = {
      {"missing",
       std::nullopt,
       std::nullopt,
       {HarnessStatus{Harness::claudeCode, {}, {}, SignIn::unknown, {}, false, {"Not installed on box"}},
        HarnessStatus{Harness::codex, {}, {}, SignIn::unknown, {}, false, {"Not installed on box"}}}},
      {"signed out",
       "{\"loggedIn\": false}",
       "Not logged in",
       {found(Harness::claudeCode, "claude", SignIn::signedOut, {}, {"on box"}),
        found(Harness::codex, "codex", SignIn::signedOut, {}, {"on box"})}},
      {"plans",
       "{\"loggedIn\": true, \"authMethod\": \"claude.ai\", \"subscriptionType\": \"pro\"}",
       "Logged in using ChatGPT",
       {found(Harness::claudeCode, "claude", SignIn::signedIn, BillingPlan{{Provider::anthropic, "Claude Pro plan"}},
              {"on box"}),
        found(Harness::codex, "codex", SignIn::signedIn, BillingPlan{PlanID::chatgpt()}, {"on box"})}},
      {"API keys",
       "{\"loggedIn\": true, \"authMethod\": \"api_key\"}",
       "Logged in using an API key - sk-proj-***",
       {found(Harness::claudeCode, "claude", SignIn::signedIn, BillingAPIKey{Provider::anthropic}, {"on box", keyNote}),
        found(Harness::codex, "codex", SignIn::signedIn, BillingAPIKey{Provider::openai}, {"on box", keyNote})}},
  };
  for (const auto& c : cases) {
    for (const auto& [name, status] : {std::pair{"claude", c.claude}, std::pair{"codex", c.codex}}) {
      tool(name, status.has_value());
      if (status) testing::writeExecutable(remoteHome_ / (std::string(name) + "-status"), *status + "\n");
    }
    const ServerReport report = Remote::check(box_, false, ssh_.string(), env_);
    EXPECT_EQ(report, (ServerReport{box_, c.expected, std::nullopt})) << c.name;
  }
}

TEST_P(RemoteOverSsh, FolderAndPromptArriveUnchanged) {
  install();
  const std::string folder = "we ird 'q' \"dq\" $(touch pwned) `touch pwned2`";
  fs::create_directories(remoteHome_ / folder);
  const std::string prompt = "it's \"q\", costs $5 `id`\n$(touch pwned3)\n'\\'' end";
  auto request = testing::serverRequest(Harness::claudeCode, "~/" + folder, prompt);
  request.sessionRef = "0b5c-aa";
  auto parsed = std::make_shared<testing::ParserRecord>();
  ASSERT_TRUE(testing::runTurnToEnd(ctx_, startTurn(request, parsed)));

  EXPECT_EQ(parsed->exitCode, 0) << parsed->tail;
  EXPECT_EQ(parsed->lines, std::vector<std::string>{"{\"type\":\"hello\"}"});
  EXPECT_EQ(readFile(record_ / "pwd"), "/root/" + folder + "\n");
  EXPECT_EQ(readFile(record_ / "stdin"), prompt);
  std::string args;
  const auto command = Remote::command(request);
  for (auto it = command.begin() + 1; it != command.end(); ++it) args += *it + '\0';
  EXPECT_EQ(readFile(record_ / "args"), args);
  for (const auto& entry : fs::recursive_directory_iterator(server_.dir_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("pwned")) << entry.path();
  EXPECT_FALSE(fs::exists(pidFile("t1")));
}

TEST_P(RemoteOverSsh, ExitCodesAndTheirReasons) {
  struct Case {
    const char* name;
    std::function<void(TurnRequest&)> change;
    int code;
    std::string lastLine;
  };
  const Case cases[] = {
      {"the tool's own code", [&](TurnRequest&) { testing::writeExecutable(remoteHome_ / "claude-exit", "5\n"); }, 5,
       ""},
      {"bad turn id", [](TurnRequest& r) { r.turn = TurnID("a/b"); }, 64, "orvane-connector: bad turn id"},
      {"missing folder", [](TurnRequest& r) { r.workspace = "~/missing"; }, 66,
       "orvane-connector: no folder /root/missing here"},
      {"missing tool",
       [&](TurnRequest& r) {
         r.candidate.harness = Harness::codex;
         tool("codex", false);
       },
       69, "orvane-connector: codex is not installed here"},
      {"no connector", [&](TurnRequest&) { fs::remove(remoteHome_ / Remote::connectorPath); }, 127, ""},
  };
  install();
  for (const auto& c : cases) {
    auto request = testing::serverRequest(Harness::claudeCode, "~");
    c.change(request);
    auto parsed = std::make_shared<testing::ParserRecord>();
    ASSERT_TRUE(testing::runTurnToEnd(ctx_, startTurn(request, parsed))) << c.name;
    EXPECT_EQ(parsed->exitCode, c.code) << c.name << ": " << parsed->tail;
    Remote::SshRun ran;
    ran.captured.stderr = parsed->tail;
    ran.captured.exitCode = c.code;
    if (!c.lastLine.empty()) {
      EXPECT_EQ(Remote::failure(ran), c.lastLine) << c.name;
    }
  }
}

// ssh's refusal is read from ssh alone: a connector that prints ssh's
// words, CR LF and all, and exits with ssh's own code is the server
// speaking, for a check, a stop and a turn alike; ssh's real refusals
// still read as such.
TEST_P(RemoteOverSsh, OnlySshsOwnWordsAreItsRefusal) {
  using enum Remote::Refusal;
  install();
  const std::string denied = std::string("root@") + kHost + ": Permission denied (publickey).";
  const fs::path connector = remoteHome_ / Remote::connectorPath;
  const fs::path knownHosts = server_.localHome / ".ssh/known_hosts";
  const fs::path authorized = server_.dir_ / "authorized_keys";
  const std::string script = readFile(connector), hosts = readFile(knownHosts), keys = readFile(authorized);
  const struct {
    const char* name;
    std::function<void()> change;
    std::optional<Remote::Refusal> refused;
    std::string said;  // how the check's error and the turn's failure end
  } cases[] = {
      {"the server says it",
       [&] { testing::writeExecutable(connector, "#!/bin/sh\nprintf '" + denied + "\\r\\n' >&2\nexit 255\n"); },
       std::nullopt, denied},
      {"the login is refused", [&] { server_.dir_.write("authorized_keys", ""); }, login,
       ": Permission denied (publickey)."},
      {"the host key changed",
       [&] {
         server_.dir_.write("local/.ssh/known_hosts",
                            std::string(kHost) + " " + readFile(server_.dir_ / "user_key.pub"));
       },
       hostKey, "Host key verification failed."},
  };
  for (const auto& c : cases) {
    c.change();
    const Remote::Checked checked = Remote::checked(box_, false, ssh_.string(), env_);
    EXPECT_EQ(checked.refused, c.refused) << c.name;
    EXPECT_TRUE(checked.report.error.value_or("").ends_with(c.said))
        << c.name << ": " << checked.report.error.value_or("");
    const Remote::SshRun stopped =
        testing::runAwaitable(ctx_, Remote::capture(Remote::stopCommand(kHost, "t1", ssh_.string(), env_), 60s));
    EXPECT_EQ(stopped.captured.exitCode, 255) << c.name;
    EXPECT_EQ(Remote::refusal(stopped), c.refused) << c.name;

    auto request = testing::serverRequest(Harness::claudeCode, "~");
    auto turn = Remote::start(ctx_.get_executor(), request, kHost, ssh_.string(), env_,
                              Adapters::adapter(Harness::claudeCode).parser(request));
    const std::optional<Finish> finish = testing::turnFinish(ctx_, turn);
    ASSERT_TRUE(finish) << c.name;
    EXPECT_EQ(finish->neverConnected, c.refused.has_value()) << c.name;
    EXPECT_FALSE(finish->linkLost) << c.name;
    const auto* failed = std::get_if<TurnStatusFailed>(&finish->status);
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_TRUE(failed->reason.ends_with(c.said)) << c.name << ": " << failed->reason;

    testing::writeExecutable(connector, script);
    server_.dir_.write("local/.ssh/known_hosts", hosts);
    server_.dir_.write("authorized_keys", keys);
  }
}

// Over a second connection, as the stop hook does: the tool ends on the
// server, and with it the turn's own ssh session.
TEST_P(RemoteOverSsh, StopCommandEndsTheToolAndTheTurn) {
  ASSERT_NO_FATAL_FAILURE(startBlockedTurn(Harness::claudeCode));
  EXPECT_EQ(sshRun(Remote::connector({"stop", "t1"})).exitCode, 0);
  EXPECT_EQ(readFile(record_ / "term"), "term\n");
  ASSERT_TRUE(testing::runTurnToEnd(ctx_, turn_));
  EXPECT_EQ(parsed_->exitCode, 143);
  EXPECT_FALSE(fs::exists(pidFile("t1")));
}

TEST_P(RemoteOverSsh, StoppingTheTurnEndsTheToolOnTheServer) {
  ASSERT_NO_FATAL_FAILURE(startBlockedTurn(Harness::codex));
  turn_->stop();
  ASSERT_TRUE(testing::runTurnToEnd(ctx_, turn_));
  EXPECT_TRUE(eventually([&] { return fs::exists(record_ / "term") && !fs::exists(pidFile("t1")); }));
}

// With ssh -T nothing on the server is told that the connection is gone; the
// connector sees its session's sshd go away and stops the tool.
TEST_P(RemoteOverSsh, KilledSshStopsTheToolOnTheServer) {
  ASSERT_NO_FATAL_FAILURE(startBlockedTurn(Harness::claudeCode));
  ::kill(turn_->pid(), SIGKILL);
  ASSERT_TRUE(testing::runTurnToEnd(ctx_, turn_));
  EXPECT_EQ(parsed_->exitCode, 137);
  EXPECT_TRUE(eventually([&] { return fs::exists(record_ / "term"); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(pidFile("t1")); }));
}

}  // namespace
}  // namespace kelvo
