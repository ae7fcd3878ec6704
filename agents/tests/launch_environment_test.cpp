#include "agents/launch_environment.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agents/tests/child_support.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::runAwaitable;
namespace fs = std::filesystem;

fs::path executableFile(const testing::TempDir& tmp, const std::string& name, const std::string& body) {
  auto p = tmp.write(name, body);
  fs::permissions(p, fs::perms(0755));
  return p;
}

TEST(LaunchEnvironment, DeniedNamesAndValues) {
  struct Case {
    const char* name;
    const char* value;
    bool denied;
  };
  const Case cases[] = {
      {"OPENAI_API_KEY", "sk", true},
      {"openai_api_key", "sk", true},
      {"ANTHROPIC_AUTH_TOKEN", "t", true},
      {"Azure_OpenAI_Endpoint", "https://x", true},
      {"ORVANE_DEBUG", "1", true},
      {"MY_GATEWAY_TOKEN", "t", true},
      {"FOO_BASE_URL", "https://x", true},
      {"FOO_API_URL", "https://x", true},
      {"PROXY_MODE_SERVER", "x", true},
      {"CLAUDE_CODE_CUSTOM_HEADERS", "x", true},
      {"CLAUDE_CODE_MCP_SERVER", "x", true},
      {"GROK_CLI_CHAT_PROXY_BASE_URL", "x", true},
      {"EDITOR", "/opt/Orvane/edit", true},
      {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "8000", false},
      {"BASE_URL_HINT", "x", false},
      {"PATH", "/usr/bin:/bin", false},
      {"LANG", "C.UTF-8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LaunchEnvironment::isDenied(c.name, c.value), c.denied) << c.name;
}

TEST(LaunchEnvironment, ScrubListsDroppedNamesInOrder) {
  auto [kept, dropped] = LaunchEnvironment::scrub(
      {{"OPENAI_API_KEY", "sk"}, {"ANTHROPIC_API_KEY", "sk"}, {"PATH", "/bin"}, {"NOTE", "ask Orvane"}});
  EXPECT_EQ(kept, (Environment{{"PATH", "/bin"}}));
  EXPECT_EQ(dropped, (std::vector<std::string>{"ANTHROPIC_API_KEY", "NOTE", "OPENAI_API_KEY"}));
}

TEST(LaunchEnvironment, WhichTakesTheFirstExecutableOnAbsoluteEntries) {
  testing::TempDir tmp;
  auto first = executableFile(tmp, "a/claude", "#!/bin/sh\n");
  auto second = executableFile(tmp, "b/claude", "#!/bin/sh\n");
  tmp.write("plain/claude", "not executable");
  fs::create_directories(tmp / "dir/claude");
  auto rel = fs::relative(tmp / "a", fs::current_path()).string();
  const auto A = (tmp / "a").string(), B = (tmp / "b").string();
  const auto plain = (tmp / "plain").string(), dir = (tmp / "dir").string();
  struct Case {
    std::string path;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {A + ":" + B, first.string()},
      {B + ":" + A, second.string()},
      {plain + ":" + dir + "::" + B, second.string()},
      {rel, std::nullopt},
      {rel + ":" + B, second.string()},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LaunchEnvironment::which("claude", c.path), c.found) << c.path;
}

TEST(LaunchEnvironment, LoginShellFallsBackToTheAccountShell) {
  testing::TempDir tmp;
  auto fake = executableFile(tmp, "fake-shell", "#!/bin/sh\n");
  auto plain = tmp.write("plain-shell", "");
  EXPECT_EQ(LaunchEnvironment::loginShell({{"SHELL", fake.string()}}), fake.string());
  for (const Environment& env : {Environment{{"SHELL", plain.string()}}, Environment{{"SHELL", "/no/zsh"}},
                                 Environment{}}) {
    auto shell = LaunchEnvironment::loginShell(env);
    EXPECT_NE(shell, plain.string());
    EXPECT_EQ(access(shell.c_str(), X_OK), 0) << shell;
  }
}

// A login shell whose start-up files print a banner and export a few
// variables, then run the probe's command.
const char* kFakeShell = R"sh(#!/bin/sh
echo "Welcome back! Today is a good day."
[ "$1 $2 $3" = "-l -i -c" ] || exit 9
export WITH_EQUALS='a=b=c' MULTI="$(printf 'one\ntwo')" SHLVL=7 PS1='$ '
exec /bin/sh -c "$4"
)sh";

TEST(LaunchEnvironment, LoginShellEnvironmentReadsWhatFollowsTheMarker) {
  testing::TempDir tmp;
  auto shell = executableFile(tmp, "login-shell", kFakeShell).string();
  asio::io_context ctx;
  auto env = runAwaitable(ctx, LaunchEnvironment::loginShellEnvironment(
                                   {{"SHELL", shell}, {"HOME", "/h"}, {"USER", "u"}, {"DAEMON_ONLY", "x"}}));
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (Environment{{"HOME", "/h"},
                               {"MULTI", "one\ntwo"},
                               {"SHELL", shell},
                               {"TERM", "dumb"},
                               {"USER", "u"},
                               {"WITH_EQUALS", "a=b=c"}}));
}

TEST(LaunchEnvironment, LoginShellProbeFailures) {
  testing::TempDir tmp;
  auto silent = executableFile(tmp, "silent", "#!/bin/sh\necho no marker here\n").string();
  auto broken = executableFile(tmp, "broken", "#!/nonexistent/interpreter\n").string();
  for (const auto& shell : {silent, broken}) {
    asio::io_context ctx;
    EXPECT_EQ(runAwaitable(ctx, LaunchEnvironment::loginShellEnvironment({{"SHELL", shell}})), std::nullopt) << shell;
  }
}

TEST(LaunchEnvironment, AShellKilledAtTheTimeOutGivesWhatItPrinted) {
  testing::TempDir tmp;
  auto printed = tmp / "printed";
  auto shell = executableFile(tmp, "hangs", "#!/bin/sh\nprintf '\\0__KELVO_ENV__\\0A=1\\0'\necho $$ > " +
                                                printed.string() + "\nexec sleep 1000\n");
  asio::io_context ctx;
  async::ManualClock clock;
  auto future = asio::co_spawn(
      ctx, LaunchEnvironment::loginShellEnvironment({{"SHELL", shell.string()}}, {&clock, 6s}), asio::use_future);
  ASSERT_GT(testing::pidFromFile(ctx, printed), 0);
  ASSERT_TRUE(testing::runUntil(ctx, [&] { return clock.sleepers() == 1; }));
  clock.advance(6s);
  ASSERT_TRUE(testing::runUntil(ctx, [&] { return future.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(future.get(), (Environment{{"A", "1"}}));
}

TEST(LaunchEnvironment, CaptureSetsHomeExtendsPathScrubsAndFindsTools) {
  testing::TempDir tmp;
  auto bin = tmp / "tools";
  auto claude = executableFile(tmp, "tools/claude", "#!/bin/sh\n");
  auto codex = executableFile(tmp, "tools/codex", "#!/bin/sh\n");
  auto shell = executableFile(tmp, "login-shell",
                              "#!/bin/sh\nexport PATH='/usr/bin::" + bin.string() +
                                  "' HOME=/elsewhere OPENAI_API_KEY=sk\nexec /bin/sh -c \"$4\"\n");
  Paths paths{tmp / "data", tmp / "home"};
  const std::string H = paths.home.string();
  asio::io_context ctx;
  auto env = runAwaitable(ctx, LaunchEnvironment::capture(paths, {{"SHELL", shell.string()}}));
  EXPECT_EQ(env.base.at("HOME"), H);
  EXPECT_EQ(env.base.at("PATH"), "/usr/bin:" + bin.string() + ":" + H + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:" +
                                      H + "/.npm-global/bin:" + H + "/.bun/bin:" + H + "/.cargo/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(env.base.count("OPENAI_API_KEY"), 0u);
  EXPECT_EQ(env.dropped, std::vector<std::string>{"OPENAI_API_KEY"});
  EXPECT_EQ(env.executable(Harness::claudeCode), claude.string());
  EXPECT_EQ(env.executable(Harness::codex), codex.string());
  EXPECT_EQ(env.paths, paths);
}

TEST(LaunchEnvironment, WithoutLoginOutputTheDaemonEnvironmentIsUsed) {
  testing::TempDir tmp;
  auto silent = executableFile(tmp, "silent", "#!/bin/sh\n").string();
  Paths paths{tmp / "data", tmp / "home"};
  asio::io_context ctx;
  auto env = runAwaitable(ctx, LaunchEnvironment::capture(
                                   paths, {{"SHELL", silent}, {"LANG", "C.UTF-8"}, {"ANTHROPIC_API_KEY", "sk"}}));
  EXPECT_EQ(env.base.at("LANG"), "C.UTF-8");
  EXPECT_EQ(env.base.at("SHELL"), silent);
  EXPECT_EQ(env.base.at("HOME"), paths.home.string());
  EXPECT_TRUE(env.base.at("PATH").starts_with(paths.home.string() + "/.local/bin:/opt/homebrew/bin"));
  EXPECT_EQ(env.dropped, std::vector<std::string>{"ANTHROPIC_API_KEY"});
}

TEST(LaunchEnvironment, AMissingToolIsNotInstalled) {
  LaunchEnvironment env;
  try {
    env.executable(Harness::opencode);
    FAIL() << "no opencode expected";
  } catch (const AdapterError& e) {
    EXPECT_EQ(e.sentence(), "opencode is not installed");
  }
}

}  // namespace
}  // namespace kelvo
