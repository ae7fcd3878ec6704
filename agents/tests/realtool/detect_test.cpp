// Detection of the real tools from npm: their own "--version", "auth status"
// and "login status" answers, in a fresh home that is signed out, signed in
// with a subscription or with an API key, must read as the right status.
//
// Detect runs each probe's command through its `run` hook, which here hands
// the command (executable, arguments and the launch environment, unchanged)
// to the loopback-only namespace runner; everything else (which probes, their
// order, parallel harnesses, the reading of the answers) is the daemon's own
// code. The sign-ins are the files the tools keep in their home folder,
// written here with dummy tokens; no probe needs the network, and none can
// reach anything but loopback.
#include <atomic>
#include <cmath>

#include "agents/detect.h"
#include "testing/tests/realtool/real_tool_test.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using SignIn = HarnessStatus::SignIn;
using namespace std::chrono_literals;

constexpr const char* kAPIKeyNote = "Signed in with an API key: every send is billed per token.";

std::string pinned(const std::string& package) {
  auto pins = json::parse(testing::readFile(testing::sourcePath("testing/realtools/package.json")));
  return pins["dependencies"][package].get<std::string>();
}

std::string base64url(const std::string& data) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : data) {
    bits = (bits << 8) | c;
    for (count += 8; count >= 6; count -= 6) out += kDigits[(bits >> (count - 6)) & 63];
  }
  if (count > 0) out += kDigits[(bits << (6 - count)) & 63];
  return out;
}

class DetectRealToolTest : public testing::RealToolTest {
 protected:
  fs::path root() { return sandbox().home().parent_path(); }

  LaunchEnvironment environment() {
    LaunchEnvironment env;
    env.base = sandbox().baseEnv();
    for (Harness h : {Harness::claudeCode, Harness::codex, Harness::opencode, Harness::copilot})
      env.executables[h] = sandbox().tool(std::string(executableName(h))).string();
    env.paths = Paths{root() / "data", sandbox().home()};
    return env;
  }

  // Every probe runs in a namespace of its own. The time-outs are generous:
  // a busy machine starts these tools slowly, and only their answers matter.
  Detect::Probes probes() {
    Detect::Probes p;
    p.timeouts = {90s, 90s, 90s};
    p.run = [this](const Spawn::Command& command, async::Duration timeout) {
      testing::ToolRun run;
      run.argv = {command.executable};
      run.argv.insert(run.argv.end(), command.arguments.begin(), command.arguments.end());
      run.env = command.environment;
      run.cwd = sandbox().proj();
      run.timeoutSeconds = static_cast<int>(std::ceil(std::chrono::duration<double>(timeout).count()));
      auto result = testing::runInLoopbackNamespace(run, root() / ("probe-" + std::to_string(++probes_)));
      return Spawn::Captured{std::move(result.out), std::move(result.err), result.exitCode};
    };
    return p;
  }

  HarnessStatus status(Harness harness) { return Detect::status(harness, environment(), probes()); }

  void write(const std::string& relative, const std::string& content) { sandbox().write("home/" + relative, content); }

 private:
  std::atomic<int> probes_{0};
};

TEST_F(DetectRealToolTest, AFreshHomeIsSignedOut) {
  const auto report = Detect::doctor(environment(), false, probes());
  ASSERT_EQ(report.harnesses.size(), 7u);
  const auto& claude = report.harnesses[0];
  const auto& codex = report.harnesses[1];
  const auto& opencode = report.harnesses[3];
  const auto& copilot = report.harnesses[4];

  EXPECT_EQ(claude.version, pinned("@anthropic-ai/claude-code") + " (Claude Code)");
  EXPECT_EQ(claude.signIn, SignIn::signedOut);
  EXPECT_EQ(codex.version, "codex-cli " + pinned("@openai/codex"));
  EXPECT_EQ(codex.signIn, SignIn::signedOut);
  EXPECT_EQ(opencode.version, pinned("opencode-ai"));
  EXPECT_EQ(copilot.version, "GitHub Copilot CLI " + pinned("@github/copilot") + ".");
  for (const auto* s : {&claude, &codex, &opencode, &copilot}) {
    EXPECT_EQ(s->path, environment().executables.at(s->harness));
    EXPECT_EQ(s->billing, std::nullopt) << executableName(s->harness);
  }
  for (const auto* s : {&opencode, &copilot}) {
    EXPECT_EQ(s->signIn, SignIn::unknown);
    EXPECT_EQ(s->notes, std::vector<std::string>{"Written from public docs; not verified on this computer."});
  }
  for (size_t missing : {2, 5, 6}) EXPECT_EQ(report.harnesses[missing].notes, std::vector<std::string>{"Not installed"});
  EXPECT_FALSE(report.ombrel);
  EXPECT_TRUE(report.routedAround.empty());
  EXPECT_EQ(report.discoveredSessions, 0);
}

TEST_F(DetectRealToolTest, ClaudeSubscriptionAndAPIKeySignIns) {
  const auto expires = (std::chrono::system_clock::now() + std::chrono::hours(24 * 30)).time_since_epoch();
  write(".claude/.credentials.json",
        json{{"claudeAiOauth",
              {{"accessToken", "sk-ant-oat01-dummy"},
               {"refreshToken", "sk-ant-ort01-dummy"},
               {"expiresAt", std::chrono::duration_cast<std::chrono::milliseconds>(expires).count()},
               {"scopes", {"user:inference", "user:profile"}},
               {"subscriptionType", "max"}}}}
            .dump());
  auto s = status(Harness::claudeCode);
  EXPECT_EQ(s.signIn, SignIn::signedIn);
  EXPECT_EQ(s.billing, std::optional<Billing>(BillingPlan{PlanID{Provider::anthropic, "Claude Max plan"}}));
  EXPECT_TRUE(s.notes.empty());

  fs::remove(sandbox().home() / ".claude/.credentials.json");
  write(".claude.json", json{{"primaryApiKey", "sk-ant-api03-dummy-dummy-dummy"}}.dump());
  s = status(Harness::claudeCode);
  EXPECT_EQ(s.signIn, SignIn::signedIn);
  EXPECT_EQ(s.billing, std::optional<Billing>(BillingAPIKey{Provider::anthropic}));
  EXPECT_EQ(s.notes, std::vector<std::string>{kAPIKeyNote});
}

TEST_F(DetectRealToolTest, CodexChatGPTAndAPIKeySignIns) {
  const std::string claims = json{{"email", "dev@example.com"},
                                  {"https://api.openai.com/auth",
                                   {{"chatgpt_plan_type", "plus"}, {"chatgpt_account_id", "acc-1"}}}}
                                 .dump();
  const std::string jwt = base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(claims) + ".c2ln";
  write(".codex/auth.json", json{{"auth_mode", "chatgpt"},
                                 {"OPENAI_API_KEY", nullptr},
                                 {"tokens",
                                  {{"id_token", jwt},
                                   {"access_token", jwt},
                                   {"refresh_token", "rt-dummy"},
                                   {"account_id", "acc-1"}}},
                                 {"last_refresh", "2026-12-14T08:00:00Z"}}
                                .dump());
  auto s = status(Harness::codex);
  EXPECT_EQ(s.signIn, SignIn::signedIn);
  EXPECT_EQ(s.billing, std::optional<Billing>(BillingPlan{PlanID::chatgpt()}));
  EXPECT_TRUE(s.notes.empty());

  write(".codex/auth.json", json{{"auth_mode", "apikey"}, {"OPENAI_API_KEY", "sk-proj-dummy-dummy"}}.dump());
  s = status(Harness::codex);
  EXPECT_EQ(s.signIn, SignIn::signedIn);
  EXPECT_EQ(s.billing, std::optional<Billing>(BillingAPIKey{Provider::openai}));
  EXPECT_EQ(s.notes, std::vector<std::string>{kAPIKeyNote});
}

}  // namespace
}  // namespace kelvo
