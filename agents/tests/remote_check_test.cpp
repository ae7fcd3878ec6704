#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "agents/remote.h"
#include "agents/tests/remote_support.h"

namespace kelvo {
namespace {

using SignIn = HarnessStatus::SignIn;

const Server kBox{"box", "me@box", "~/work"};

HarnessStatus status(Harness h, std::optional<std::string> path, std::optional<std::string> version, SignIn signIn,
                     std::optional<Billing> billing, std::vector<std::string> notes) {
  return HarnessStatus{h, std::move(path), std::move(version), signIn, std::move(billing), false, std::move(notes)};
}

BillingPlan claudePlan(std::string name) { return BillingPlan{PlanID{Provider::anthropic, std::move(name)}}; }

TEST(RemoteDoctor, ReadsEachLineOnItsOwn) {
  const std::string keyNote = "Signed in with an API key there. Orvane runs servers on plan sign-ins only.";
  struct Case {
    std::string output;
    std::vector<HarnessStatus> expected;
  };
  const Case cases[] = {
      {"claude\t\t\t\ncodex\t/usr/bin/codex\tcodex-cli 0.171.0\tplan\n",
       {status(Harness::claudeCode, {}, {}, SignIn::unknown, {}, {"Not installed on box"}),
        status(Harness::codex, "/usr/bin/codex", "codex-cli 0.171.0", SignIn::signedIn, BillingPlan{PlanID::chatgpt()},
               {"on box"})}},
      {"claude\t/b/claude\t\tapikey\n",
       {status(Harness::claudeCode, "/b/claude", {}, SignIn::signedIn, BillingAPIKey{Provider::anthropic},
               {"on box", keyNote})}},
      {"codex\t/b/codex\t1\tapikey\ncodex\t/b/codex\t1\tsignedout\ncodex\t/b/codex\t1\tweird\n",
       {status(Harness::codex, "/b/codex", "1", SignIn::signedIn, BillingAPIKey{Provider::openai}, {"on box", keyNote}),
        status(Harness::codex, "/b/codex", "1", SignIn::signedOut, {}, {"on box"}),
        status(Harness::codex, "/b/codex", "1", SignIn::unknown, {}, {"on box"})}},
      {"Welcome to the box!\nclaude\t/c\t1\ngrok\t/g\t1\tplan\n\n\nclaude\t/c\t1\tplan:max\n",
       {status(Harness::claudeCode, "/c", "1", SignIn::signedIn, claudePlan("Claude Max plan"), {"on box"})}},
  };
  for (const auto& c : cases) EXPECT_EQ(Remote::parseDoctor(c.output, kBox), c.expected) << c.output;
}

TEST(RemoteDoctor, ClaudePlanNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"plan:", "Claude plan"},           {"plan", "Claude plan"},
      {"plan:---", "Claude plan"},        {"plan:team", "Claude Team plan"},
      {"plan:max5x", "Claude Maxx plan"}, {"planX", "Claude plan"},
  };
  for (const auto& [word, name] : cases) {
    const auto statuses = Remote::parseDoctor("claude\t/c\t1\t" + word + "\n", kBox);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].billing, Billing(claudePlan(name))) << word;
  }
}

TEST(RemoteDoctor, ServerTextIsRedactedAndShortened) {
  const std::string key = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  const auto statuses = Remote::parseDoctor("codex\t/" + std::string(200, 'p') + "\t" + key + "\x1b[31m\tplan\n", kBox);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].path, "/" + std::string(118, 'p') + "\u2026");
  EXPECT_EQ(statuses[0].version, "[redacted]");
}

TEST(RemoteCheck, AnInvalidServerIsRefusedBeforeSshRuns) {
  testing::TempDir dir;
  const auto ran = dir / "ran";
  const auto ssh = testing::writeExecutable(dir / "ssh", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  for (const Server& server : {Server{"box", "-oProxyCommand=id", "~"}, Server{"Box", "box", "~"}}) {
    const ServerReport report = Remote::check(server, true, ssh.string(), Environment{});
    EXPECT_EQ(report, (ServerReport{server, {}, "That server name, host or folder is not valid."}));
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// ssh stand-in answering from a script: how each step's exit code and
// output turn into the report, and what ssh refused. ssh's own words go to
// its log ("$2", after -E); the server's to standard error.
TEST(RemoteCheck, StepsAndTheirFailures) {
  using enum Remote::Refusal;
  struct Case {
    const char* name;
    bool install;
    std::string body;
    std::vector<HarnessStatus> harnesses;
    std::optional<std::string> error;
    std::optional<Remote::Refusal> refused = std::nullopt;
  };
  const std::string doctor = "printf 'claude\\t\\t\\t\\ncodex\\t/c\\t1\\tplan\\n'";
  const std::vector<HarnessStatus> both{
      status(Harness::claudeCode, {}, {}, SignIn::unknown, {}, {"Not installed on box"}),
      status(Harness::codex, "/c", "1", SignIn::signedIn, BillingPlan{PlanID::chatgpt()}, {"on box"})};
  const Case cases[] = {
      {"doctor only", false, "case \"$*\" in *doctor*) " + doctor + ";; *) exit 9;; esac", both, {}},
      {"install then doctor",
       true,
       "case \"$*\" in *doctor*) " + doctor + ";; *'cat > .local'*) cat > /dev/null;; *) exit 9;; esac",
       both,
       {}},
      {"no connector",
       false,
       "echo 'sh: 1: .local/bin/orvane-connector: not found' >&2; exit 127",
       {},
       "The connector is not on the server. Add it again in Settings."},
      {"doctor fails",
       false,
       "echo 'warning: x' >&2; echo 'Connection closed by 10.0.0.7' >&2; exit 255",
       {},
       "Connection closed by 10.0.0.7"},
      {"unreachable", true, "exit 255", {}, "ssh could not connect."},
      {"install fails, no doctor",
       true,
       "case \"$*\" in *doctor*) " + doctor + ";; *) echo 'mkdir: read-only file system' >&2; exit 1;; esac",
       {},
       "mkdir: read-only file system"},
      {"host key refused at install",
       true,
       "printf 'Host key verification failed.\\r\\n' >> \"$2\"; exit 255",
       {},
       "Host key verification failed.",
       hostKey},
      {"login refused",
       false,
       "printf 'me@box: Permission denied (publickey).\\r\\n' >> \"$2\"; exit 255",
       {},
       "me@box: Permission denied (publickey).",
       login},
      {"a login script that says so",
       false,
       "printf 'me@box: Permission denied (publickey).\\r\\n' >&2; exit 255",
       {},
       "me@box: Permission denied (publickey)."},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto ssh = testing::writeExecutable(dir / "ssh", "#!/bin/sh\n" + c.body + "\n");
    const Remote::Checked checked =
        Remote::checked(kBox, c.install, ssh.string(), Environment{{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(checked.report, (ServerReport{kBox, c.harnesses, c.error})) << c.name;
    EXPECT_EQ(checked.refused, c.refused) << c.name;
  }
  const ServerReport missing = Remote::check(kBox, false, "/nonexistent/ssh", Environment{});
  EXPECT_TRUE(missing.harnesses.empty());
  EXPECT_TRUE(missing.error && missing.error->ends_with(": No such file or directory")) << missing.error.value_or("");
}

TEST(RemoteCheck, ReportCoding) {
  const ServerReport report{
      kBox,
      {status(Harness::codex, "/c", {}, SignIn::signedIn, BillingPlan{PlanID::chatgpt()}, {"on box"})},
      std::nullopt};
  EXPECT_EQ(json::encode(report),
            R"({"server":{"name":"box","host":"me@box","folder":"~/work"},"harnesses":[{"harness":"codex",)"
            R"("path":"/c","signIn":"signed-in","billing":{"plan":{"_0":{"provider":"openai","name":"ChatGPT plan"}}},)"
            R"("fragile":false,"notes":["on box"]}]})");
  EXPECT_EQ(json::decode<ServerReport>(json::encode(report)), report);
}

}  // namespace
}  // namespace kelvo
