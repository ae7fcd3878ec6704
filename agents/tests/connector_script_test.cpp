// The connector script run here, as installed on servers, under dash and
// bash. A home folder with a space in its name checks that every expansion
// is quoted; fake claude and codex tools record what reaches them.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agents/remote.h"
#include "agents/tests/remote_support.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::runUntil;

const std::string kUsage =
    "usage: orvane-connector run ID FOLDER -- claude|codex ARGS... | stop ID | doctor | version\n";
const std::string kBadID = "orvane-connector: bad turn id\n";

// When a process started, as the kernel counts it: field 22 of its stat line.
std::string startTime(pid_t pid) {
  // The second field is the program's name in parentheses, and it may itself hold spaces or a
  // closing parenthesis. Counting therefore starts after the last ')' in the line; the 2 skips it
  // and the space, which leads to field 3.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Each read overwrites the one before, so after the twentieth, field holds number 22. The
  // process must still have its /proc entry.
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

// Runs each test once per shell, with the shell's path as the parameter. Every test has its own
// temporary folder, home and copy of the script, so pid files and fake tools never carry over. The
// members ending in an underscore are shared by the helpers, and ctx_ drives all the processes a
// test starts.
class ConnectorScript : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    script_ = testing::writeExecutable(dir_ / "orvane-connector", std::string(Remote::script));
    fs::create_directories(home_ / ".local/bin");
  }

  // The environment is built from HOME, a bare PATH and extra, which is applied last and may
  // replace either. The shell under test is the program and the script its first argument, so the
  // script's own first line doesn't decide which shell runs it.
  Spawn::Command command(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                         const Environment& extra = {}) const {
    Environment env{{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}};
    for (const auto& [name, value] : extra) env[name] = value;
    args.insert(args.begin(), script_.string());
    return Spawn::Command{GetParam(), std::move(args), std::move(env), std::nullopt, std::move(input)};
  }
  Spawn::Captured run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                      const Environment& extra = {}) {
    return testing::runAwaitable(ctx_, Spawn::capture(command(std::move(args), std::move(input), extra), 60s));
  }
  // Returns while the connector is still running, so that a test can signal or stop it. exitCode()
  // then waits for its end.
  std::shared_ptr<Spawn> startRun(const std::string& id, const std::string& tool, const Environment& extra = {}) {
    return Spawn::start(ctx_.get_executor(), command({"run", id, "/", "--", tool}, std::nullopt, extra));
  }
  int exitCode(const std::shared_ptr<Spawn>& spawn) { return testing::runAwaitable(ctx_, spawn->wait()); }
  bool eventually(const std::function<bool()>& done) { return runUntil(ctx_, done); }

  void tool(const std::string& name, const std::string& body) const {
    testing::writeExecutable(home_ / ".local/bin" / name, "#!/bin/sh\n" + body);
  }
  // The place used when XDG_STATE_HOME is not set. A test that sets it has to work out the path
  // for itself.
  fs::path pidFile(const std::string& id) const { return home_ / ".local/state/orvane" / (id + ".pid"); }

  testing::TempDir dir_;
  // Built from dir_, so it must be declared after it: members are initialised in the order of
  // declaration.
  fs::path home_ = dir_ / "the home";
  fs::path script_;
  asio::io_context ctx_;
};

INSTANTIATE_TEST_SUITE_P(Shells, ConnectorScript, ::testing::Values("/usr/bin/dash", "/usr/bin/bash"));

TEST_P(ConnectorScript, CallsItRefusesStartNothing) {
  tool("claude", "touch \"$HOME/ran\"\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // Code 64 answers a malformed call, a bad id or a tool other than the two allowed, and 66 a
  // missing folder. An id with a slash or made of dots is refused, since the id becomes part of a
  // file name. Stopping an unknown turn is no error and prints nothing.
  const Case cases[] = {
      {"version", {"version"}, 0, "1\n", ""},
      {"nothing", {}, 64, "", kUsage},
      {"unknown subcommand", {"start"}, 64, "", kUsage},
      {"run without a tool", {"run", "t1", "/", "--"}, 64, "", kUsage},
      {"run short of four arguments", {"run", "t1", "/", "claude"}, 64, "", kUsage},
      {"run with a slash in the id", {"run", "a/b", "/", "--", "claude"}, 64, "", kBadID},
      {"run with an empty id", {"run", "", "/", "--", "claude"}, 64, "", kBadID},
      {"run with a dot in the id", {"run", "..", "/", "--", "claude"}, 64, "", kBadID},
      {"stop with a slash in the id", {"stop", "../t1"}, 64, "", kBadID},
      {"stop without an id", {"stop"}, 64, "", kBadID},
      {"stop of an unknown turn", {"stop", "t404"}, 0, "", ""},
      {"missing folder",
       {"run", "t1", "/no/such", "--", "claude"},
       66,
       "",
       "orvane-connector: no folder /no/such here\n"},
      {"another user's folder is not resolved",
       {"run", "t1", "~nobody", "--", "claude"},
       66,
       "",
       "orvane-connector: no folder ~nobody here\n"},
      {"another tool", {"run", "t1", "/", "--", "sh"}, 64, "", "orvane-connector: runs claude or codex only\n"},
  };
  for (const auto& c : cases) {
    const auto captured = run(c.args);
    EXPECT_EQ(captured.exitCode, c.code) << c.name;
    EXPECT_EQ(captured.stdout, c.out) << c.name;
    EXPECT_EQ(captured.stderr, c.err) << c.name;
  }
  EXPECT_FALSE(fs::exists(home_ / "ran"));
}

TEST_P(ConnectorScript, MissingToolExits69) {
  // The script adds system folders to its search path, so a codex installed in one of them would
  // be found and run here.
  for (const char* folder : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"})
    if (fs::exists(fs::path(folder) / "codex")) GTEST_SKIP() << "a codex is installed in " << folder;
  const auto captured = run({"run", "t1", "/", "--", "codex"});
  EXPECT_EQ(captured.exitCode, 69);
  EXPECT_EQ(captured.stderr, "orvane-connector: codex is not installed here\n");
}

TEST_P(ConnectorScript, FolderArgumentsAndPromptArriveUnchanged) {
  // The arguments are written with a zero byte after each, because they may hold spaces or be
  // empty and would otherwise run together. Exit code 3 must come back through the connector.
  tool("claude",
       "rec=\"$HOME/record\"; mkdir -p \"$rec\"\n"
       "pwd > \"$rec/pwd\"; printf '%s\\0' \"$@\" > \"$rec/args\"; cat > \"$rec/stdin\"\n"
       "echo '{\"type\":\"result\"}'; exit 3\n");
  // Holds both kinds of quotes and of command substitution. If the script evaluated the name
  // again, touch would run and leave a file called pwned.
  const std::string folder = "we ird 'q' \"dq\" $(touch pwned) `touch pwned2` x";
  fs::create_directories(home_ / folder);
  const std::vector<std::string> args{"-p", "--settings", "{\"a\":\"$HOME\"}", "it's", "", "-"};
  const std::string prompt = "it's \"q\" $HOME `id`\n$(touch pwned3)\n\\n last line";
  std::vector<std::string> call{"run", "t1", "~/" + folder, "--", "claude"};
  call.insert(call.end(), args.begin(), args.end());

  const auto captured = run(call, prompt);
  EXPECT_EQ(captured.exitCode, 3);
  EXPECT_EQ(captured.stdout, "{\"type\":\"result\"}\n");
  EXPECT_EQ(captured.stderr, "");
  EXPECT_EQ(readFile(home_ / "record/pwd"), (home_ / folder).string() + "\n");
  std::string joined;
  for (const auto& a : args) joined += a + '\0';
  EXPECT_EQ(readFile(home_ / "record/args"), joined);
  EXPECT_EQ(readFile(home_ / "record/stdin"), prompt);
  // Searches the whole temporary folder, home included, for a file left by a substitution that was
  // run and not passed on as text.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("pwned")) << entry.path();
  EXPECT_FALSE(fs::exists(pidFile("t1")));
}

TEST_P(ConnectorScript, TildeFormsResolveToTheHomeFolder) {
  tool("codex", "pwd\n");
  fs::create_directories(home_ / "sub");
  const std::pair<std::string, fs::path> cases[] = {
      {"~", home_}, {"~/", home_}, {"~/sub", home_ / "sub"}, {"~/sub/", home_ / "sub"}, {home_.string(), home_}};
  for (const auto& [folder, expected] : cases) {
    const auto captured = run({"run", "t1", folder, "--", "codex"});
    ASSERT_EQ(captured.exitCode, 0) << folder << captured.stderr;
    // The tool's output ends in a newline, which is cut off first. Comparing by file identity lets
    // two spellings of the same folder pass, such as one with a closing slash.
    EXPECT_TRUE(fs::equivalent(captured.stdout.substr(0, captured.stdout.size() - 1), expected)) << folder;
  }
}

TEST_P(ConnectorScript, ScrubsRedirectsAndKeysAndQuietsClaude) {
  tool("claude", "env\n");
  tool("codex", "env\n");
  const std::vector<std::string> dropped{"ANTHROPIC_API_KEY",
                                         "ANTHROPIC_BASE_URL",
                                         "OPENAI_API_KEY",
                                         "ORVANE_SOCKET",
                                         "ORV_CODEX_X",
                                         "AZURE_OPENAI_ENDPOINT",
                                         "MY_SERVICE_API_KEY",
                                         "CORP_GATEWAY_HOST",
                                         "LLM_API_URL",
                                         "FOO_API_BASE",
                                         "X_MODE_SERVER",
                                         "CLAUDE_CODE_CUSTOM_HEADERS",
                                         "CLAUDE_CODE_MCP_SERVER",
                                         "CLAUDE_CODE_OAUTH_TOKEN",
                                         "CLAUDE_CODE_USE_BEDROCK",
                                         "GITHUB_COPILOT_TOKEN",
                                         "AWS_BEARER_TOKEN_BEDROCK",
                                         "OPENCODE_CONFIG",
                                         "_BASE_URL"};
  // Near misses of the dropped names: the CLAUDE_CODE_ and AWS_ prefixes alone do not drop a
  // variable, nor does an ending in _KEY without API. The second line of MULTI looks like a
  // variable of its own, which would mislead a script that read the output of env line by line.
  const std::vector<std::string> kept{"KEEP_ME=1", "CLAUDE_CODE_MAX_RETRIES=2", "AWS_REGION=eu", "MY_KEY=k",
                                      "MULTI=a\nANTHROPIC_FAKE=1"};
  Environment extra;
  for (const auto& name : dropped) extra[name] = "x";
  for (const auto& entry : kept) extra[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  for (const char* toolName : {"claude", "codex"}) {
    const std::string env = run({"run", "t1", "/", "--", toolName}, std::nullopt, extra).stdout;
    // A plain text search, so the name _BASE_URL also catches any longer name with that ending
    // that was let through.
    for (const auto& name : dropped) EXPECT_EQ(env.find(name + "="), std::string::npos) << toolName << " " << name;
    for (const auto& entry : kept) EXPECT_NE(env.find(entry + "\n"), std::string::npos) << toolName << " " << entry;
    const bool quiet = env.find("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n") != std::string::npos &&
                       env.find("DISABLE_AUTOUPDATER=1\n") != std::string::npos;
    EXPECT_EQ(quiet, std::string(toolName) == "claude");
  }
}

TEST_P(ConnectorScript, PathPutsTheUsersToolFoldersFirst) {
  tool("codex", "printf '%s' \"$PATH\"\n");
  const fs::path node = home_ / ".nvm/versions/node";
  fs::create_directories(node / "v18.1.0/bin");
  fs::create_directories(node / "v20.2.0/bin");
  fs::create_directories(node / "v9.0.0");
  // Here bin is a file, not a folder, so version 9 must be missing from the path expected below.
  std::ofstream(node / "v9.0.0/bin") << "not a folder";
  const std::string h = home_.string();
  // The newer node version comes before the older, then the other folders in the home, then the
  // system's. Folders such as .bun/bin are listed although the test never creates them, so just
  // the node ones depend on what exists.
  EXPECT_EQ(run({"run", "t1", "/", "--", "codex"}).stdout,
            (node / "v20.2.0/bin").string() + ":" + (node / "v18.1.0/bin").string() + ":" + h + "/.local/bin:" + h +
                "/.claude/local:" + h + "/.npm-global/bin:" + h + "/.bun/bin:" + h +
                "/.volta/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin");
}

TEST_P(ConnectorScript, DoctorLines) {
  struct Tool {
    std::string version;
    std::string status;
  };
  struct Case {
    const char* name;
    std::optional<Tool> claude;
    std::optional<Tool> codex;
    std::string expected;
  };
  // Each line has four fields parted by tabs: tool, path, version and sign-in state. The version
  // is the first line of the output without tabs or carriage returns, so "v\t1\r\n" becomes v1 and
  // cannot add a field. Claude's plan carries its type, empty when that is null; codex gives the
  // bare word plan. Output that says nothing of a sign-in gives unknown. The @ names stand for
  // paths known only at run time.
  const Case cases[] = {
      {"neither installed", std::nullopt, std::nullopt, "claude\t\t\t\ncodex\t\t\t\n"},
      {"signed out", Tool{"2.1.3 (Claude Code)\n", "{\n  \"loggedIn\": false,\n  \"authMethod\": \"none\"\n}\n"},
       Tool{"codex-cli 0.171.0\n", "Not logged in\n"},
       "claude\t@claude\t2.1.3 (Claude Code)\tsignedout\ncodex\t@codex\tcodex-cli 0.171.0\tsignedout\n"},
      {"plans",
       Tool{"2.1.3\n",
            "{\n  \"loggedIn\": true,\n  \"authMethod\": \"claude.ai\",\n  \"subscriptionType\" : \"max\"\n}\n"},
       Tool{"0.1\n", "Logged in using ChatGPT\n"}, "claude\t@claude\t2.1.3\tplan:max\ncodex\t@codex\t0.1\tplan\n"},
      {"API keys", Tool{"2.1.3\n", "{\"loggedIn\":true,\"authMethod\":\"api_key\",\"apiProvider\":\"firstParty\"}"},
       Tool{"0.1\n", "Logged in using an API Key - sk-proj-***ABCD\n"},
       "claude\t@claude\t2.1.3\tapikey\ncodex\t@codex\t0.1\tapikey\n"},
      {"plan without a type, codex on standard error",
       Tool{"v\t1\r\nsecond line\n", "{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"subscriptionType\":null}"},
       Tool{"", "!not logged in\n"}, "claude\t@claude\tv1\tplan:\ncodex\t@codex\t\tsignedout\n"},
      {"unreadable", Tool{"", "Error: no network"}, Tool{"", ""},
       "claude\t@claude\t\tunknown\ncodex\t@codex\t\tunknown\n"},
  };
  for (const auto& c : cases) {
    std::string expected = c.expected;
    testing::TempDir texts;
    for (const char* name : {"claude", "codex"}) {
      const std::optional<Tool>& fake = std::string(name) == "claude" ? c.claude : c.codex;
      const fs::path path = home_ / ".local/bin" / name;
      // Clears the tool left by the case before, so that a case without one really finds nothing
      // installed.
      fs::remove(path);
      if (!fake) continue;
      // The status goes to standard output for claude and standard error for codex, as the tools do.
      const std::string statusTo = std::string(name) == "claude" ? "" : " >&2";
      // The fake answers --version with one text and any other call with the status. It always
      // writes noise to standard error as well, which must not end up in the version field, even
      // when the version itself is empty.
      tool(name, "case \"$1\" in\n  --version) cat '" +
                     texts.write(std::string(name) + "-version", fake->version).string() + "';;\n  *) cat '" +
                     texts.write(std::string(name) + "-status", fake->status).string() + "'" + statusTo +
                     ";;\nesac\necho noise >&2\n");
      const std::string at = "@" + std::string(name);
      // A tool that is not installed was skipped above, so its expected line has no @ name to
      // replace.
      expected.replace(expected.find(at), at.size(), path.string());
    }
    const auto captured = run({"doctor"});
    EXPECT_EQ(captured.exitCode, 0) << c.name;
    EXPECT_EQ(captured.stdout, expected) << c.name;
  }
}

TEST_P(ConnectorScript, StopEndsTheToolsWholeGroup) {
  // The tool stays in wait, which a shell breaks off at once to run a trap. The code 143 is 128 +
  // 15, the usual one for an end by TERM. The sleep has no trap and shows whether its group was
  // signalled too.
  tool("codex",
       "trap 'echo term >> \"$HOME/marks\"; exit 143' TERM\n"
       "sleep 120 & echo $! > \"$HOME/child\"\nwait\n");
  auto connector = startRun("t1", "codex");
  ASSERT_TRUE(eventually([&] { return readFile(pidFile("t1")).ends_with("\n") && fs::exists(home_ / "child"); }));
  std::istringstream pidText(readFile(pidFile("t1")));
  pid_t pid = 0;
  std::string started;
  pidText >> pid >> started;
  EXPECT_EQ(started, startTime(pid));
  pid_t child = 0;
  // The shell creates the file before echo writes to it, so reading is repeated until a number can
  // be parsed.
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(std::ifstream(home_ / "child") >> child); }));

  const auto stopped = run({"stop", "t1"});
  EXPECT_EQ(stopped.exitCode, 0);
  EXPECT_EQ(stopped.stdout, "stopped\n");
  EXPECT_EQ(exitCode(connector), 143);
  // The trap appends to the file, so a single line shows that it ran once.
  EXPECT_EQ(readFile(home_ / "marks"), "term\n");
  EXPECT_TRUE(eventually([&] { return testing::processGone(child); }));
  EXPECT_FALSE(fs::exists(pidFile("t1")));
}

// A pid file names a process only together with its start time, so a pid
// reused since the file was written is never signalled.
TEST_P(ConnectorScript, StopTrustsOnlyAPidWithItsStartTime) {
  struct Case {
    const char* name;
    std::function<std::string(pid_t)> content;
    bool signalled;
    bool fileRemains;
  };
  // The first case has the right pid with a start time of 1, as if the pid had been reused. There
  // and with no start time the file is removed but nothing is signalled. A file that does not
  // begin with a readable pid is left where it is.
  const Case cases[] = {
      {"another process under the pid", [](pid_t p) { return std::to_string(p) + "\n1\n"; }, false, false},
      {"no start time", [](pid_t p) { return std::to_string(p) + "\n"; }, false, false},
      {"not digits", [](pid_t) { return std::string("12ab\n"); }, false, true},
      {"empty", [](pid_t) { return std::string(); }, false, true},
      {"the same process", [](pid_t p) { return std::to_string(p) + "\n" + startTime(p) + "\n"; }, true, false},
  };
  for (const auto& c : cases) {
    auto sleeper = Spawn::start(ctx_.get_executor(), {"/usr/bin/sleep", {"120"}, {}, std::nullopt, std::nullopt});
    fs::create_directories(pidFile("t1").parent_path());
    std::ofstream(pidFile("t1")) << c.content(sleeper->pid());
    const auto stopped = run({"stop", "t1"});
    EXPECT_EQ(stopped.exitCode, 0) << c.name;
    EXPECT_EQ(stopped.stdout, c.signalled ? "stopped\n" : "") << c.name;
    if (c.signalled)
      EXPECT_EQ(exitCode(sleeper), 128 + SIGTERM) << c.name;
    else
      EXPECT_FALSE(testing::processGone(sleeper->pid())) << c.name;
    EXPECT_EQ(fs::exists(pidFile("t1")), c.fileRemains) << c.name;
    fs::remove(pidFile("t1"));
  }
}

// A connector that was killed (or a server that restarted) leaves its pid
// file behind: the next run or stop on that server clears every file whose
// tool has ended, and leaves a running tool's, and one it cannot read.
TEST_P(ConnectorScript, RunAndStopClearPidFilesWhoseToolHasEnded) {
  tool("codex", "exit 0\n");
  auto live = Spawn::start(ctx_.get_executor(), {"/usr/bin/sleep", {"120"}, {}, std::nullopt, std::nullopt});
  auto ended = Spawn::start(ctx_.get_executor(), {"/usr/bin/sleep", {"120"}, {}, std::nullopt, std::nullopt});
  // Taken while the process is alive, because its start time can no longer be read from /proc once
  // it has been killed and waited for.
  const std::string endedLine = std::to_string(ended->pid()) + "\n" + startTime(ended->pid()) + "\n";
  ended->signal(SIGKILL);
  exitCode(ended);
  for (const std::vector<std::string>& call :
       {std::vector<std::string>{"stop", "t9"}, {"run", "t9", "/", "--", "codex"}}) {
    // Written afresh for each call, as the first call already removes the ended tool's file.
    fs::create_directories(pidFile("live").parent_path());
    std::ofstream(pidFile("live")) << live->pid() << "\n" << startTime(live->pid()) << "\n";
    std::ofstream(pidFile("ended")) << endedLine;
    std::ofstream(pidFile("unreadable")) << "12ab\n";
    EXPECT_EQ(run(call).exitCode, 0) << call[0];
    EXPECT_FALSE(fs::exists(pidFile("ended"))) << call[0];
    EXPECT_TRUE(fs::exists(pidFile("live"))) << call[0];
    EXPECT_TRUE(fs::exists(pidFile("unreadable"))) << call[0];
    EXPECT_FALSE(testing::processGone(live->pid())) << call[0];
  }
}

TEST_P(ConnectorScript, HangUpStopsTheToolAndWaitsForItsRealExit) {
  // After TERM the tool holds on until the file release appears, then exits with 7. That gives the
  // test time to look at the connector while it waits.
  tool("codex",
       "trap 'echo term > \"$HOME/term\"; while [ ! -e \"$HOME/release\" ]; do sleep 0.05; done; exit 7' TERM\n"
       "touch \"$HOME/up\"; sleep 120 & wait\n");
  const fs::path state = home_ / "xdg state";
  const fs::path pidFile = state / "orvane/t1.pid";
  auto connector = startRun("t1", "codex", {{"XDG_STATE_HOME", state.string()}});
  // The tool creates up after setting its trap, so from then on a TERM is recorded and does not
  // just end it.
  ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "up") && readFile(pidFile).ends_with("\n"); }));
  ::kill(connector->pid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "term"); }));
  // The tool has had its signal but has not ended, so the connector must still be running and its
  // pid file in place.
  EXPECT_TRUE(fs::exists(pidFile));
  EXPECT_FALSE(testing::processGone(connector->pid()));
  std::ofstream(home_ / "release").put('\n');
  EXPECT_EQ(exitCode(connector), 7);
  EXPECT_FALSE(fs::exists(pidFile));
}

// With ssh -T a dropped connection sends no hang-up: the connector sees the
// process that started it go away and stops the tool itself.
TEST_P(ConnectorScript, StopsTheToolWhenItsSessionIsGone) {
  tool("codex", "trap 'echo term > \"$HOME/term\"; exit 143' TERM\ntouch \"$HOME/up\"; sleep 120 & wait\n");
  // The shell stays the connector's parent because it has more to do after it.
  auto session =
      Spawn::start(ctx_.get_executor(),
                   {"/bin/sh",
                    {"-c", "\"$@\"; echo after", "sh", GetParam(), script_.string(), "run", "t1", "/", "--", "codex"},
                    {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}},
                    std::nullopt,
                    std::nullopt});
  ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "up") && readFile(pidFile("t1")).ends_with("\n"); }));
  ::kill(session->pid(), SIGKILL);
  // The connector is the killed shell's child, not the test's, so its exit code cannot be waited
  // for. The tool's mark and the vanished pid file show instead that it stopped the tool and
  // cleared up.
  EXPECT_TRUE(eventually([&] { return fs::exists(home_ / "term"); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(pidFile("t1")); }));
}

}  // namespace
}  // namespace kelvo
