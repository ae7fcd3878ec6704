// Remote turns against a real sshd on 127.0.0.1. The test makes its own host
// and user keys, runs /usr/sbin/sshd with its own configuration inside a
// private mount namespace in which /root is a temporary folder (so the
// remote account's home, where the connector is installed, is the test's),
// and reaches it through a client configuration of its own with the host key
// in known_hosts: host-key checking stays on. The remote /bin/sh is dash, or
// bash bound over it, so the connector runs under both.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agents/remote.h"
#include "agents/tests/remote_support.h"
#include "testing/component.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::runUntil;
using SignIn = HarnessStatus::SignIn;

constexpr const char* kHost = "orvane-test";

// Inside the namespace: the test's folder becomes /root, bash may stand in
// for dash, and sshd gets the folder it insists on.
constexpr const char* kNamespaceScript = R"(set -e
mount --bind "$1" /root
if [ -n "$2" ]; then mount --bind /usr/bin/bash "$2"; fi
if [ ! -d /run/sshd ]; then mount -t tmpfs -o mode=755 tmpfs /run; mkdir /run/sshd; fi
exec /usr/sbin/sshd -D -f "$3" -p "$4" -E "$5"
)";

// A stand-in for both tools: probes answer from files in the home folder; a
// run records what reached it, prints one line and blocks or exits as told.
std::string fakeTool(const fs::path& record) {
  return "#!/bin/sh\nrec='" + record.string() + R"('
name=${0##*/}
case "${1-}" in
  --version) echo "$name 9.9"; exit 0 ;;
  auth) cat "$HOME/$name-status" 2>/dev/null; exit 0 ;;
  login) cat "$HOME/$name-status" >&2 2>/dev/null; exit 0 ;;
esac
mkdir -p "$rec"
pwd > "$rec/pwd"
printf '%s\0' "$@" > "$rec/args"
cat > "$rec/stdin"
echo '{"type":"hello"}'
if [ -e "$HOME/block" ]; then
  trap 'echo term > "$rec/term"; exit 143' TERM
  echo up > "$rec/up"
  sleep 120 & wait
fi
code=$(cat "$HOME/$name-exit" 2>/dev/null)
exit "${code:-0}"
)";
}

class RemoteOverSsh : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string missing = startServer();
    KELVO_REQUIRE_COMPONENT("sshd", missing.empty(), missing);
    const auto shell = sshRun("/bin/sh -c 'if [ -n \"${BASH_VERSION-}\" ]; then echo bash; else echo dash; fi'");
    ASSERT_EQ(shell.stdout, std::string(GetParam()) + "\n") << shell.stderr;
  }

  void TearDown() override {
    if (sshd_) {
      sshd_->signal(SIGKILL);
      testing::runAwaitable(ctx_, sshd_->wait());
    }
  }

  // Empty when the server runs; otherwise why it cannot.
  std::string startServer() {
    if (geteuid() != 0) return "the test runs sshd as root in a mount namespace of its own";
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/unshare"})
      if (!fs::exists(tool)) return std::string(tool) + " is not installed";
    if (auto failed = makeKeys(); !failed.empty()) return failed;
    writeFiles();
    for (int attempt = 0; attempt < 3; ++attempt)
      if (launchServer()) return "";
    return "sshd did not start: " + readFile(dir_ / "sshd.log");
  }

  std::string makeKeys() {
    for (const char* name : {"host_key", "user_key"}) {
      const auto made = capture({"/usr/bin/ssh-keygen",
                                 {"-q", "-t", "ed25519", "-N", "", "-C", "orvane-test", "-f", (dir_ / name).string()},
                                 {},
                                 std::nullopt,
                                 std::nullopt});
      if (made.exitCode != 0) return "ssh-keygen failed: " + made.stderr;
    }
    return "";
  }

  void writeFiles() {
    fs::create_directories(remoteHome_ / ".local/bin");
    fs::permissions(remoteHome_, fs::perms(0700));
    fs::create_directories(localHome_ / ".ssh");
    for (const char* name : {"claude", "codex"}) tool(name, true);
    dir_.write("authorized_keys", readFile(dir_ / "user_key.pub"));
    dir_.write("local/.ssh/known_hosts", std::string(kHost) + " " + readFile(dir_ / "host_key.pub"));
    testing::writeExecutable(ssh_, "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n");
  }

  // The port is only known once one is free; both configurations name it.
  bool launchServer() {
    const int port = freePort();
    const std::string d = dir_.path().string();
    dir_.write("sshd_config", "ListenAddress 127.0.0.1\nHostKey " + d + "/host_key\nAuthorizedKeysFile " + d +
                                  "/authorized_keys\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                                  "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                                  "AllowUsers root\nStrictModes no\nPidFile none\nPrintMotd no\nPrintLastLog no\n"
                                  "LogLevel VERBOSE\n");
    dir_.write("local/.ssh/config", std::string("Host ") + kHost + "\n  HostName 127.0.0.1\n  Port " +
                                        std::to_string(port) + "\n  User root\n  IdentityFile " + d +
                                        "/user_key\n  IdentitiesOnly yes\n  IdentityAgent none\n  HostKeyAlias " +
                                        kHost + "\n  UserKnownHostsFile " + (localHome_ / ".ssh/known_hosts").string() +
                                        "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n"
                                        "  UpdateHostKeys no\n  LogLevel ERROR\n");
    const std::string bashOverDash = GetParam() == std::string("bash") ? fs::canonical("/bin/sh").string() : "";
    fs::remove(dir_ / "sshd.log");
    sshd_ = Spawn::start(ctx_.get_executor(), {"/usr/bin/unshare",
                                               {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                                kNamespaceScript, "sh", remoteHome_.string(), bashOverDash,
                                                d + "/sshd_config", std::to_string(port), d + "/sshd.log"},
                                               {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                                               std::nullopt,
                                               std::nullopt});
    const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port);
    runUntil(ctx_, [&] {
      return readFile(dir_ / "sshd.log").find(listening) != std::string::npos || testing::processGone(sshd_->pid());
    });
    if (readFile(dir_ / "sshd.log").find(listening) != std::string::npos) return true;
    sshd_->signal(SIGKILL);
    testing::runAwaitable(ctx_, sshd_->wait());
    sshd_.reset();
    return false;
  }

  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  Spawn::Captured capture(Spawn::Command command) {
    return testing::runAwaitable(ctx_, Spawn::capture(std::move(command), 60s));
  }
  Spawn::Captured sshRun(const std::string& command) {
    return capture({ssh_.string(), Remote::sshArguments(kHost, command), env_, std::nullopt, std::nullopt});
  }

  void tool(const std::string& name, bool present) {
    const fs::path path = remoteHome_ / ".local/bin" / name;
    if (present)
      testing::writeExecutable(path, fakeTool(record_));
    else
      fs::remove(path);
  }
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
  fs::path pidFile(const std::string& turn) const { return remoteHome_ / ".local/state/orvane" / (turn + ".pid"); }

  testing::TempDir dir_;
  fs::path remoteHome_ = dir_ / "remote";
  fs::path localHome_ = dir_ / "local";
  fs::path record_ = dir_ / "record";
  fs::path ssh_ = dir_ / "ssh";
  Environment env_ = Remote::environment({{"HOME", localHome_.string()}, {"USER", "root"}, {"LOGNAME", "root"}});
  Server box_{"box", kHost, "~"};
  asio::io_context ctx_;
  std::shared_ptr<Spawn> sshd_;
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
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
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
    Spawn::Captured captured;
    captured.stderr = parsed->tail;
    captured.exitCode = c.code;
    if (!c.lastLine.empty()) {
      EXPECT_EQ(Remote::failure(captured), c.lastLine) << c.name;
    }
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
