#include "agents/remote.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "agents/adapters.h"
#include "agents/tests/remote_support.h"

namespace kelvo {
namespace {

using testing::serverRequest;
using testing::shellWords;

const char* const kShells[] = {"/usr/bin/dash", "/usr/bin/bash"};

TEST(Remote, QuotedTextComesBackWholeFromARealShell) {
  const std::string texts[] = {"",     "plain",         "it's",    "''", "a b\tc\nd", "$(touch x)",
                               "`id`", "$HOME ${PATH}", "\\'\\\"", "-n", "*",         "~/ws with 'q'",
                               "\"",   "'\\''",         "end'"};
  asio::io_context ctx;
  for (const char* shell : kShells)
    for (const auto& text : texts) EXPECT_EQ(shellWords(ctx, shell, Remote::quote(text)), std::vector{text}) << shell;
}

TEST(Remote, QuoteWritesEachInnerQuoteAsFourCharacters) {
  EXPECT_EQ(Remote::quote(""), "''");
  EXPECT_EQ(Remote::quote("my 'ws'"), "'my '\\''ws'\\'''");
  EXPECT_EQ(Remote::connector({"run", "t1"}), "'.local/bin/orvane-connector' 'run' 't1'");
}

TEST(Remote, SshArgumentsPutTheHostAfterTheOptionsEnd) {
  EXPECT_EQ(
      Remote::sshArguments("me@box", "cmd"),
      (std::vector<std::string>{"-T", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10", "-o",
                                "ServerAliveInterval=30", "-o", "ServerAliveCountMax=3", "--", "me@box", "cmd"}));
  for (const std::string host : {"-oProxyCommand=touch x", "", "a b", "box;id"}) {
    try {
      Remote::sshArguments(host, "cmd");
      ADD_FAILURE() << host;
    } catch (const AdapterError& e) {
      EXPECT_EQ(e.sentence(), host + " is not an ssh host.");
    }
  }
}

TEST(Remote, EnvironmentTakesOnlyWhatSshNeeds) {
  const Environment process{{"HOME", "/home/me"},
                            {"USER", "me"},
                            {"SSH_AUTH_SOCK", "/run/agent"},
                            {"PATH", "/opt/evil:/usr/bin"},
                            {"ANTHROPIC_API_KEY", "k"},
                            {"LD_PRELOAD", "x.so"}};
  EXPECT_EQ(Remote::environment(process), (Environment{{"HOME", "/home/me"},
                                                       {"LANG", "en_US.UTF-8"},
                                                       {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                                       {"SSH_AUTH_SOCK", "/run/agent"},
                                                       {"USER", "me"}}));
  EXPECT_EQ(Remote::environment({}).at("HOME"), accountHomeFolder());
}

TEST(Remote, ClaudeSettingsAreOneSortedLine) {
  EXPECT_EQ(Remote::claudeSettings(),
            "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://api.anthropic.com\"},\"permissions\":{\"deny\":["
            "\"Read(~/.claude/.credentials.json)\",\"Edit(~/.claude/.credentials.json)\","
            "\"Read(~/.codex/auth.json)\",\"Edit(~/.codex/auth.json)\","
            "\"Bash(security find-generic-password*)\",\"Bash(security dump-keychain*)\","
            "\"Bash(secret-tool lookup*)\",\"Bash(secret-tool search*)\"]}}");
}

TEST(Remote, ToolCommands) {
  using Args = std::vector<std::string>;
  const std::string settings = Remote::claudeSettings();
  auto claude = [&](std::string sources, std::string effort) {
    return Args{"claude",     "-p",   "--output-format",   "stream-json", "--verbose",  "--model", "claude-fable-5-1",
                "--effort",   effort, "--setting-sources", sources,       "--settings", settings,  "--permission-mode",
                "acceptEdits"};
  };
  auto codex = [](Args head, std::string effort) {
    const Args tail{"--json", "--skip-git-repo-check",
                    "-m",     "claude-fable-5-1",
                    "-c",     "model_reasoning_effort=" + effort,
                    "-c",     "sandbox_mode=\"workspace-write\"",
                    "-c",     "model_provider=openai",
                    "-"};
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    Harness harness;
    std::string workspace;
    Effort effort;
    std::optional<std::string> ref;
    Args expected;
  };
  Args resumed = claude("project,local", "high");
  resumed.insert(resumed.end(), {"--resume", "5f1c-aa:b_c.d"});
  const Case cases[] = {
      {Harness::claudeCode, "~/", Effort::max, std::nullopt, claude("local", "max")},
      {Harness::claudeCode, "~", Effort::low, std::nullopt, claude("local", "low")},
      {Harness::claudeCode, "$HOME", Effort::xhigh, std::nullopt, claude("local", "xhigh")},
      {Harness::claudeCode, "~/proj", Effort::high, "5f1c-aa:b_c.d", resumed},
      {Harness::codex, "~/proj", Effort::max, std::nullopt, codex({"codex", "exec"}, "xhigh")},
      {Harness::codex, "~/proj", Effort::medium, "th-1", codex({"codex", "exec", "resume", "th-1"}, "medium")},
  };
  for (const auto& c : cases) {
    auto request = serverRequest(c.harness, c.workspace);
    request.candidate.effort = c.effort;
    request.sessionRef = c.ref;
    EXPECT_EQ(Remote::command(request), c.expected) << c.workspace;
  }
}

TEST(Remote, RefusalsComeInOrderBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::function<void(TurnRequest&, std::string&)> change;
    std::string sentence;
  };
  const std::string privacy = "Privacy mode keeps agents on this computer.";
  const std::string keys = "API keys stay on this computer. A server runs on its own sign-in.";
  const Case cases[] = {
      {"privacy wins over an API key",
       [](TurnRequest& r, std::string&) {
         r.privacy = true;
         r.candidate.billing = BillingAPIKey{Provider::anthropic};
       },
       privacy},
      {"billed to an API key",
       [](TurnRequest& r, std::string&) { r.candidate.billing = BillingAPIKey{Provider::openai}; }, keys},
      {"carries a key", [](TurnRequest& r, std::string&) { r.apiKey = "sk-x"; }, keys},
      {"a harness a server cannot run",
       [](TurnRequest& r, std::string& host) {
         r.candidate.harness = Harness::cursor;
         host = "-bad";
       },
       "On a server, Orvane runs Claude Code and Codex."},
      {"a session reference that could be an option", [](TurnRequest& r, std::string&) { r.sessionRef = "-x"; },
       "The session to continue has a reference that cannot be passed to the tool."},
      {"a host that is an ssh option", [](TurnRequest&, std::string& host) { host = "-oProxyCommand=id"; },
       "-oProxyCommand=id is not an ssh host."},
  };
  for (const auto& c : cases) {
    auto request = serverRequest(Harness::claudeCode, "~/proj");
    std::string host = "box";
    c.change(request, host);
    try {
      Remote::launch(request, host, "/nonexistent/ssh", Environment{{"HOME", "/h"}});
      ADD_FAILURE() << c.name;
    } catch (const AdapterError& e) {
      EXPECT_EQ(e.sentence(), c.sentence) << c.name;
    }
  }
}

TEST(Remote, LaunchSendsThePromptOnStandardInputOnly) {
  const std::string workspace = "~/my 'ws' $(touch pwned) \"q\"";
  const std::string prompt = "it's \"quoted\", costs $5\nand `runs` $(nothing)\n";
  auto request = serverRequest(Harness::codex, workspace, prompt);
  request.sessionRef = "th-1";
  const Environment env{{"HOME", "/home/me"}, {"PATH", "/usr/bin"}};
  const LaunchSpec spec = Remote::launch(request, "me@box", "/usr/bin/ssh", env);
  EXPECT_EQ(spec.executable, "/usr/bin/ssh");
  EXPECT_EQ(spec.environment, env);
  EXPECT_EQ(spec.directory, "/home/me");
  EXPECT_EQ(spec.input, prompt);
  EXPECT_TRUE(spec.scratchFiles.empty());
  ASSERT_EQ(spec.arguments.size(), 14u);
  const std::string line = spec.arguments.back();
  EXPECT_EQ(line.find(prompt), std::string::npos);
  auto options = Remote::sshArguments("me@box", "");
  options.pop_back();
  EXPECT_EQ(std::vector(spec.arguments.begin(), spec.arguments.end() - 1), options);

  std::vector<std::string> expected{std::string(Remote::connectorPath), "run", "t1", workspace, "--"};
  for (auto& word : Remote::command(request)) expected.push_back(word);
  asio::io_context ctx;
  for (const char* shell : kShells) EXPECT_EQ(shellWords(ctx, shell, line), expected) << shell;
}

TEST(Remote, LaunchWithoutEnvironmentUsesSshsOwn) {
  const LaunchSpec spec =
      Remote::launch(serverRequest(Harness::claudeCode, "~/p"), "box", "/usr/bin/ssh", std::nullopt);
  EXPECT_EQ(spec.environment, Remote::environment());
  EXPECT_EQ(spec.directory, spec.environment.at("HOME"));
}

Remote::SshRun sshRun(std::string said, std::string stderrText, int code) {
  Remote::SshRun ran;
  ran.said = std::move(said);
  ran.captured.stderr = std::move(stderrText);
  ran.captured.exitCode = code;
  return ran;
}

// ssh's own words come from its log; the server's standard error speaks
// for the server's command, and for ssh only when ssh said nothing.
TEST(Remote, FailureSentence) {
  struct Case {
    std::string said;  // ssh's log
    std::string stderrText;
    int code;
    std::string sentence;
  };
  const std::string refusal = "me@box: Permission denied (publickey).";
  const Case cases[] = {
      {"Warning: x\r\n" + refusal + "\r\n", "", 255, refusal},
      {"ssh: connect to host box port 22: Connection refused\r\n", "said by a login script\n", 255,
       "ssh: connect to host box port 22: Connection refused"},
      {"", refusal + "\r\n", 255, refusal},
      {"", "Connection closed by 10.0.0.7\n", 255, "Connection closed by 10.0.0.7"},
      {"", "", 255, "ssh could not connect."},
      {"\r\n", "\n \r\n", 255, "ssh could not connect."},
      {"", "", 1, "The server returned 1."},
      {"channel 0: open failed\r\n", "mkdir: read-only file system\n", 1, "mkdir: read-only file system"},
      {"", "fatal: token sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789ABCD leaked\n", 2,
       "fatal: token [redacted] leaked"},
      {"", "bad \xff byte\n", 3, "bad \uFFFD byte"},
      {"", std::string(300, 'x') + "\n", 4, std::string(159, 'x') + "\u2026"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Remote::failure(sshRun(c.said, c.stderrText, c.code)), c.sentence) << c.said << " | " << c.stderrText;
}

// ssh's refusals are the last line of its own log, worded as a whole as ssh
// words them; the server's output never reads as one, whatever it says.
TEST(Remote, ARefusalIsTheLastLineOfSshsOwnLog) {
  using enum Remote::Refusal;
  const std::string failed = "Host key verification failed.\r\n";
  const std::string denied = "me@box: Permission denied (publickey).\r\n";
  struct Case {
    std::string said;
    std::string stderrText;
    int code;
    std::optional<Remote::Refusal> refused;
  };
  const Case cases[] = {
      {failed, "", 255, hostKey},
      {"@@@@\r\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\nOffending key\r\n" + failed, "", 255,
       hostKey},
      {"No ED25519 host key is known for box and you have requested strict checking.\r\n" + failed, "", 255, hostKey},
      {"root@127.0.0.1: Permission denied (publickey).\r\n", "", 255, login},
      {"Permission denied (publickey,password).\r\n\r\n", "", 255, login},
      {"Permission denied (publickey).\n", "", 255, login},
      {"Received disconnect from 127.0.0.1 port 22:2: Too many authentication failures\r\n", "", 255, login},
      {failed, "", 1, std::nullopt},
      {"ssh: connect to host box port 22: Connection refused\r\n", denied, 255, std::nullopt},
      // A login script's words, CR LF and all, on the server's stream.
      {"", denied, 255, std::nullopt},
      {"", failed, 255, std::nullopt},
      {"", "Received disconnect from 127.0.0.1 port 22:2: Too many authentication failures\r\n", 255, std::nullopt},
      {"bash: /srv/x: Permission denied\r\n", "", 255, std::nullopt},
      {"me and you: Permission denied (publickey).\r\n", "", 255, std::nullopt},
      {"", "", 255, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Remote::refusal(sshRun(c.said, c.stderrText, c.code)), c.refused) << c.said << " | " << c.stderrText;
}

// What the daemon saw decides, not what ssh printed: the user's LogLevel may
// silence ssh's "Timeout, server ... not responding.".
TEST(Remote, LostConnectionIsJudgedByWhatTheDaemonSaw) {
  using std::chrono::seconds;
  const Remote::KeepAlive keepAlive{30, 3};
  const std::string silent = "The server box stopped answering, so the connection to it was closed.";
  struct Case {
    const char* name;
    int code;
    bool answered;
    seconds silence;
    std::string said;  // ssh's log
    std::string stderrTail;
    std::optional<std::string> reason;
  };
  const std::string lost = "The connection to the server box was lost.";
  const std::string closed = "Connection to box closed by remote host.";
  const Case cases[] = {
      {"keep-alives unanswered, ssh quiet", 255, true, seconds(118), "", "", silent},
      {"keep-alives unanswered, ssh said so", 255, true, seconds(118), "Timeout, server box not responding.\r\n", "",
       silent},
      {"silent from the start", 255, false, seconds(95), "", "", silent},
      {"just under the window", 255, true, seconds(89), "", "", lost},
      {"reset mid-turn", 255, true, seconds(2), "Connection reset by 127.0.0.1 port 22\r\n", "Error: x\n",
       "Connection reset by 127.0.0.1 port 22"},
      {"the tool's last words are not ssh's", 255, true, seconds(2), "", "Error: ECONNRESET\n", lost},
      {"never connected", 255, false, seconds(10), "ssh: connect to host box port 22: Connection refused\r\n", "",
       std::nullopt},
      {"reset during the handshake", 255, false, seconds(1),
       "kex_exchange_identification: read: Connection reset by peer\r\n", "", std::nullopt},
      {"reset before the tool's first line", 255, false, seconds(1), "client_loop: send disconnect: Broken pipe\r\n",
       "", "client_loop: send disconnect: Broken pipe"},
      {"ended by the server before the tool's first line", 255, false, seconds(1), "",
       "Connection to box closed by "
       "remote host.\r\n",
       closed},
      {"ended by the server after its output", 255, true, seconds(1), "", "half a line" + closed + "\r\n", closed},
      {"a login script's words before a 255", 255, false, seconds(1), "",
       "client_loop: send disconnect: Broken pipe\r\n", std::nullopt},
      {"a server's closing words without ssh's line end", 255, false, seconds(1), "", closed + "\n", std::nullopt},
      {"the tool's own failure", 1, true, seconds(200), "", "", std::nullopt},
      {"killed", 137, true, seconds(200), "", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Remote::lostConnection(c.code, c.answered, c.silence, keepAlive, "box", c.said, c.stderrTail), c.reason)
        << c.name;
  EXPECT_EQ(Remote::sshArguments("box", "cmd", Remote::KeepAlive{2, 5})[8], "ServerAliveInterval=2");
}

// A turn whose ssh gives up after the server went quiet ends failed with the
// daemon's own sentence, marked as lost, whatever the tool's parser said.
TEST(Remote, AQuietServersGiveUpEndsTheTurnAsLost) {
  testing::TempDir dir;
  const auto ssh = testing::writeExecutable(
      dir / "ssh", "#!/bin/sh\ncat >/dev/null\necho '{\"type\":\"system\"}'\ntouch \"" + (dir / "said").string() +
                       "\"\nwhile [ ! -e \"" + (dir / "drop").string() + "\" ]; do sleep 0.01; done\nexit 255\n");
  struct Case {
    const char* name;
    double quiet;  // seconds on the turn's clock between the output and the drop
    bool lost;
    std::string reason;
  };
  const Case cases[] = {
      {"quiet for the window", 60, true, "The server box stopped answering, so the connection to it was closed."},
      {"dropped at once", 0, true, "The connection to the server box was lost."},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "drop");
    std::filesystem::remove(dir / "said");
    asio::io_context ctx;
    async::ManualClock clock;
    TurnTimings timings;
    timings.clock = &clock;
    auto request = serverRequest(Harness::claudeCode, "~");
    auto turn =
        Remote::start(ctx.get_executor(), request, "box", ssh.string(), Environment{{"HOME", dir.path().string()}},
                      Adapters::adapter(Harness::claudeCode).parser(request), timings, {20, 3});
    std::vector<AgentSignal> signals;
    bool ended = false;
    asio::co_spawn(
        ctx,
        [turn, &signals, &ended]() -> async::awaitable<void> {
          for (;;) {
            auto next = co_await turn->next();
            if (!next) break;
            signals.push_back(std::move(*next));
          }
          ended = true;
        },
        asio::detached);
    // The line read before the clock moves.
    ASSERT_TRUE(testing::runUntil(ctx, [&] { return std::filesystem::exists(dir / "said"); }));
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(200));
    clock.advance(async::seconds(c.quiet));
    std::ofstream(dir / "drop").put('\n');
    ASSERT_TRUE(testing::runUntil(ctx, [&] { return ended; })) << c.name;
    ASSERT_FALSE(signals.empty()) << c.name;
    const auto* finished = std::get_if<agent_signal::Finished>(&signals.back());
    ASSERT_NE(finished, nullptr) << c.name;
    EXPECT_EQ(finished->_0.linkLost, c.lost) << c.name;
    EXPECT_EQ(finished->_0.status, TurnStatus(TurnStatusFailed{c.reason})) << c.name;
  }
}

// Only ssh's own failure before any session keeps the ask from the tool:
// once the session is up the connector hands the tool its ask, whatever
// the tool prints or where. ssh's words ("$2", after -E) are the reason of
// a turn that never connected; the server's own ("$2" unused) never read
// as ssh's.
TEST(Remote, AFinishSaysWhetherSshEverSetUpTheSession) {
  const std::string refused = "ssh: connect to host box port 22: Connection refused";
  const std::string denied = "root@box: Permission denied (publickey).";
  const struct {
    const char* name;
    std::string script;
    bool neverConnected;
    bool linkLost;
    std::string reason;
  } cases[] = {
      {"connection refused", "printf '" + refused + "\\r\\n' >> \"$2\"; exit 255", true, false, refused},
      {"login refused", "printf '" + denied + "\\r\\n' >> \"$2\"; exit 255", true, false, denied},
      {"a login script's refusal", "printf '" + denied + "\\r\\n' >&2; exit 255", false, false, denied},
      {"the tool wrote only to its error stream", "echo 'Error: ECONNRESET' >&2; exit 1", false, false,
       "Error: ECONNRESET"},
      {"the session ended before the tool's first line",
       "printf 'client_loop: send disconnect: Broken pipe\\r\\n' >> \"$2\"; exit 255", false, true,
       "client_loop: send disconnect: Broken pipe"},
      {"the tool answered", "echo '{\"type\":\"system\"}'; exit 255", false, true,
       "The connection to the server box was lost."},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto ssh = testing::writeExecutable(dir / "ssh", "#!/bin/sh\ncat >/dev/null\n" + c.script + "\n");
    asio::io_context ctx;
    auto request = serverRequest(Harness::claudeCode, "~");
    auto turn =
        Remote::start(ctx.get_executor(), request, "box", ssh.string(), Environment{{"HOME", dir.path().string()}},
                      Adapters::adapter(Harness::claudeCode).parser(request));
    const std::optional<Finish> finish = testing::turnFinish(ctx, turn);
    ASSERT_TRUE(finish) << c.name;
    EXPECT_EQ(finish->neverConnected, c.neverConnected) << c.name;
    EXPECT_EQ(finish->linkLost, c.linkLost) << c.name;
    EXPECT_EQ(finish->status, TurnStatus(TurnStatusFailed{c.reason})) << c.name;
  }
}

// ssh stand-in: a run echoes its input and waits; a stop records its
// arguments. Enough to see the stop hook at work without a server.
TEST(Remote, StopRunsTheConnectorsStopOverSsh) {
  testing::TempDir dir;
  const auto record = dir / "stop-args";
  const auto ssh = testing::writeExecutable(dir / "ssh",
                                            "#!/bin/sh\n"
                                            "case \"$*\" in\n"
                                            "  *\"'stop'\"*) printf '%s\\n' \"$@\" > \"" +
                                                record.string() +
                                                "\" ;;\n"
                                                "  *) cat; exec sleep 60 ;;\n"
                                                "esac\n");
  asio::io_context ctx;
  auto parsed = std::make_shared<testing::ParserRecord>();
  auto turn =
      Remote::start(ctx.get_executor(), serverRequest(Harness::claudeCode, "~/p", "hello\n"), "box", ssh.string(),
                    Environment{{"HOME", dir.path().string()}}, std::make_unique<testing::RecordingParser>(parsed));
  ASSERT_TRUE(testing::runUntil(ctx, [&] { return parsed->lines.size() == 1; }));
  turn->stop();
  ASSERT_TRUE(testing::runUntil(ctx, [&] { return std::filesystem::exists(record); }));
  ASSERT_TRUE(testing::runTurnToEnd(ctx, turn));
  std::string expected;
  for (const auto& a : Remote::sshArguments("box", Remote::connector({"stop", "t1"}))) expected += a + "\n";
  EXPECT_TRUE(testing::runUntil(ctx, [&] { return testing::readFile(record).ends_with("\n" + expected); }));
  EXPECT_TRUE(testing::readFile(record).starts_with("-E\n")) << testing::readFile(record);
  EXPECT_EQ(parsed->lines, std::vector<std::string>{"hello"});
}

// Every ssh writes its own words to a file of its own: private, empty as
// ssh starts (it appends), and gone once the run has been read, for a turn
// and for a captured run alike.
TEST(Remote, SshsLogIsPrivateFreshAndGoneOnceRead) {
  testing::TempDir dir;
  // Records the log's path and modes, then appends to it as ssh does.
  const auto ssh = testing::writeExecutable(dir / "ssh", R"(#!/bin/sh
[ "$1" = -E ] || exit 9
echo "$2" >> ")" + (dir / "logs").string() + R"("
stat -c '%a %s' "$2" >> ")" + (dir / "modes").string() + R"("
stat -c '%a' "${2%/*}" >> ")" + (dir / "modes").string() + R"("
cat >/dev/null
printf 'said once\r\n' >> "$2"
exit 255
)");
  asio::io_context ctx;
  auto captured = [&] {
    return testing::runAwaitable(
        ctx,
        Remote::capture({ssh.string(), {"--", "box", "cmd"}, {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::nullopt},
                        std::chrono::seconds(30)));
  };
  const Remote::SshRun first = captured();
  const Remote::SshRun second = captured();
  EXPECT_EQ(first.said, "said once\r\n");
  EXPECT_EQ(second.said, "said once\r\n") << "each run starts from an empty file";
  auto request = serverRequest(Harness::claudeCode, "~");
  ASSERT_TRUE(testing::runTurnToEnd(
      ctx, Remote::start(ctx.get_executor(), request, "box", ssh.string(), Environment{{"HOME", dir.path().string()}},
                         Adapters::adapter(Harness::claudeCode).parser(request))));

  std::vector<std::string> logs;
  std::istringstream lines(testing::readFile(dir / "logs"));
  for (std::string line; std::getline(lines, line);) logs.push_back(line);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_NE(logs[0], logs[1]);
  EXPECT_EQ(testing::readFile(dir / "modes"), "600 0\n700\n600 0\n700\n600 0\n700\n");
  for (const auto& log : logs) {
    EXPECT_EQ(std::filesystem::path(log).parent_path().parent_path(), std::filesystem::temp_directory_path());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(log).parent_path())) << log;
  }
}

// A process that ended mid-run (a daemon killed while its ssh ran) leaves
// its logs' folders behind; the next start removes them, and a stopping
// daemon its own, but never a live process's, nor one of another process
// id namespace, where the same id is another process.
TEST(Remote, LogsLeftByEndedProcessesAreRemoved) {
  testing::TempDir dir;
  const char* const before = std::getenv("TMPDIR");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  asio::io_context ctx;
  auto child = Spawn::start(ctx.get_executor(), {"/bin/true", {}, {}, std::nullopt, std::nullopt});
  const pid_t ended = child->pid();
  testing::runAwaitable(ctx, child->wait());
  // Ids of this process id namespace; others name other processes.
  struct stat ns {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  const auto named = [&](pid_t pid, std::string space) {
    return "orvane-ssh-" + std::to_string(pid) + "-" + space + "-a";
  };
  const std::string here = std::to_string(ns.st_ino);
  const std::string own = named(::getpid(), here);
  const std::string live = named(::getppid(), here);
  const std::string left = named(ended, here);
  const std::string elsewhere = named(ended, here + "1");  // the same id in another namespace
  const std::string ownElsewhere = named(::getpid(), here + "1");
  for (const auto& name :
       {own, live, left, elsewhere, ownElsewhere, std::string("orvane-ssh-x-a"), std::string("other")}) {
    std::filesystem::create_directories(dir / name);
    std::ofstream(dir / name / "ssh.log") << "said\r\n";
  }
  Remote::removeLeftLogs();
  std::set<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) kept.insert(e.path().filename().string());
  EXPECT_EQ(kept, (std::set<std::string>{own, live, elsewhere, ownElsewhere, "orvane-ssh-x-a", "other"}));
  Remote::removeLeftLogs(/*ownToo=*/true);
  kept.clear();
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) kept.insert(e.path().filename().string());
  EXPECT_EQ(kept, (std::set<std::string>{live, elsewhere, ownElsewhere, "orvane-ssh-x-a", "other"}));
  if (saved)
    ::setenv("TMPDIR", saved->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace kelvo
