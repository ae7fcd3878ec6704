#include "agents/claude_adapter.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "agents/adapters.h"
#include "agents/claude_profile.h"
#include "agents/claude_stream_parser.h"
#include "agents/launch_environment.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const PermissionBridge kBridge{"/opt/orvane/kelvod", "/run/orvane/kelvod.sock"};

struct World {
  testing::TempDir tmp;
  LaunchEnvironment env;
  TurnRequest request;

  World() {
    env.base = {{"PATH", "/usr/bin:/bin"}, {"HOME", (tmp / "home").string()}};
    env.executables = {{Harness::claudeCode, "/opt/bin/claude"}};
    env.paths = Paths{tmp / "data", tmp / "home"};
    fs::create_directories(tmp / "home");
    request = TurnRequest{AgentID("agent-1"),
                          TurnID("turn-1"),
                          "Fix the failing test.",
                          Candidate{Harness::claudeCode, ModelID("claude-fable-5-1"), Effort::high,
                                    BillingPlan{PlanID::claude()}},
                          (tmp / "work").string(),
                          std::nullopt,
                          false,
                          kBridge,
                          std::nullopt};
  }
  std::string settings() const { return (tmp / "data/launch/turn-1-claude-settings.json").string(); }
  std::string mcp() const { return (tmp / "data/launch/turn-1-claude-mcp.json").string(); }
  std::string attachments() const { return (tmp / "data/attachments").string(); }
  LaunchSpec launch() const { return ClaudeAdapter().launch(request, env); }
};

Args head(const World& w, const std::string& sources = "project,local") {
  return {"-p", "--output-format", "stream-json", "--verbose", "--model", "claude-fable-5-1", "--effort", "high",
          "--setting-sources", sources, "--settings", w.settings()};
}

Args joined(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ClaudeAdapter, CommandLineByKindOfTurn) {
  struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    std::function<Args(const World&)> expected;
  };
  const Args bridge = {"--permission-prompt-tool", "mcp__kelvo__approve"};
  const Case cases[] = {
      {"a new turn in a project folder", [](World&) {},
       [&](const World& w) { return joined(joined(head(w), {"--add-dir", w.attachments(), "--mcp-config", w.mcp()}), bridge); }},
      {"the home folder as task folder",
       [](World& w) { w.request.workspace = w.env.paths.home.string() + "/"; },
       [&](const World& w) {
         return joined(joined(head(w, "local"), {"--add-dir", w.attachments(), "--mcp-config", w.mcp()}), bridge);
       }},
      {"a continued session", [](World& w) { w.request.sessionRef = "sess-9"; },
       [&](const World& w) {
         return joined(joined(head(w), {"--resume", "sess-9", "--add-dir", w.attachments(), "--mcp-config", w.mcp()}),
                       bridge);
       }},
      {"the user's MCP servers join outside privacy mode",
       [](World& w) { w.tmp.write("home/.claude.json", R"({"mcpServers":{"mine":{"command":"x"}}})"); },
       [&](const World& w) {
         return joined(joined(head(w), {"--add-dir", w.attachments(), "--mcp-config",
                                        (w.tmp / "home/.claude.json").string(), w.mcp()}),
                       bridge);
       }},
      {"a .claude.json the tool would refuse is left out",
       [](World& w) { w.tmp.write("home/.claude.json", R"({"numStartups":3})"); },
       [&](const World& w) { return joined(joined(head(w), {"--add-dir", w.attachments(), "--mcp-config", w.mcp()}), bridge); }},
      {"privacy mode: only the bridge",
       [](World& w) {
         w.request.privacy = true;
         w.tmp.write("home/.claude.json", R"({"mcpServers":{}})");
       },
       [&](const World& w) {
         return joined(joined(head(w), {"--add-dir", w.attachments(), "--strict-mcp-config", "--mcp-config", w.mcp()}),
                       bridge);
       }},
      {"contained", [](World& w) { w.request.contained = true; },
       [&](const World& w) { return joined(joined(head(w), {"--strict-mcp-config", "--mcp-config", w.mcp()}), bridge); }},
      {"no bridge, no prompt tool", [](World& w) { w.request.bridge.reset(); },
       [&](const World& w) { return joined(head(w), {"--add-dir", w.attachments(), "--mcp-config", w.mcp()}); }},
      {"effort by name", [](World& w) { w.request.candidate.effort = Effort::max; },
       [&](const World& w) {
         auto args = joined(joined(head(w), {"--add-dir", w.attachments(), "--mcp-config", w.mcp()}), bridge);
         args[7] = "max";
         return args;
       }},
  };
  for (const auto& c : cases) {
    World w;
    c.setUp(w);
    auto spec = w.launch();
    EXPECT_EQ(spec.arguments, c.expected(w)) << c.name;
    EXPECT_EQ(spec.executable, "/opt/bin/claude") << c.name;
    EXPECT_EQ(spec.directory, w.request.workspace) << c.name;
    EXPECT_EQ(spec.input, "Fix the failing test.") << c.name;
    EXPECT_EQ(spec.scratchFiles, (std::vector<fs::path>{w.settings(), w.mcp()})) << c.name;
  }
}

TEST(ClaudeAdapter, TheKeyIsGivenOnlyForAnthropicKeyBilling) {
  struct Case {
    Billing billing;
    std::optional<std::string> key;
    bool given;
  };
  const Case cases[] = {
      {BillingAPIKey{Provider::anthropic}, "sk-ant-1", true},
      {BillingAPIKey{Provider::anthropic}, std::nullopt, false},
      {BillingAPIKey{Provider::openai}, "sk-ant-1", false},
      {BillingPlan{PlanID::claude()}, "sk-ant-1", false},
  };
  for (const auto& c : cases) {
    World w;
    w.request.candidate.billing = c.billing;
    w.request.apiKey = c.key;
    auto env = w.launch().environment;
    EXPECT_EQ(env.count("ANTHROPIC_API_KEY"), c.given ? 1u : 0u) << json::encode(c.billing);
    EXPECT_EQ(env.at("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), "1");
    EXPECT_EQ(env.at("DISABLE_AUTOUPDATER"), "1");
    EXPECT_EQ(env.at("PATH"), "/usr/bin:/bin");
  }
}

TEST(ClaudeAdapter, ScratchFilesHoldTheProfileAndTheBridge) {
  World w;
  w.tmp.write("home/.claude/settings.json", R"({"outputStyle":"terse","permissions":{"defaultMode":"plan"}})");
  w.launch();
  for (const auto& file : {w.settings(), w.mcp()}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_EQ(testing::readFile(w.settings()),
            ClaudeProfile::build(w.env.paths.claudeUserSettings(), w.request.workspace, w.env.paths.home, false).settings);
  EXPECT_EQ(testing::readFile(w.mcp()), ClaudeProfile::bridgeConfig(kBridge, w.request));

  w.request.contained = true;
  w.launch();
  EXPECT_EQ(testing::readFile(w.settings()), ClaudeProfile::contained().settings);
}

TEST(ClaudeAdapter, FailuresStartNothing) {
  World missing;
  missing.env.executables.clear();
  try {
    missing.launch();
    FAIL() << "launched without a tool";
  } catch (const AdapterError& e) {
    EXPECT_EQ(e.sentence(), "Claude Code is not installed");
  }
  EXPECT_FALSE(fs::exists(missing.tmp / "data"));

  World blocked;
  blocked.tmp.write("data", "a file where the data folder belongs");
  EXPECT_THROW(blocked.launch(), fs::filesystem_error);

  for (const std::string ref : {"--fork-session", "a b", "$(id)", ""}) {
    World unsafe;
    unsafe.request.sessionRef = ref;
    EXPECT_THROW(unsafe.launch(), AdapterError) << ref;
    EXPECT_FALSE(fs::exists(unsafe.settings())) << "no scratch file for a refused turn";
  }

  World unwritable;
  fs::create_directories(unwritable.tmp / "data/launch/turn-1-claude-mcp.json/x");  // a folder in the file's place
  EXPECT_THROW(unwritable.launch(), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(unwritable.settings())) << "no half-written pair is left";
}

TEST(ClaudeAdapter, ItsParserReadsClaudeOutputForTheRequestedModel) {
  World w;
  auto parser = ClaudeAdapter().parser(w.request);
  ASSERT_TRUE(dynamic_cast<ClaudeStreamParser*>(parser.get()));
  auto signals = parser->end(2, "");
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(std::get<agent_signal::Finished>(signals[0])._0.model, ModelID("claude-fable-5-1"));
}

TEST(Adapters, EachHarnessHasItsAdapter) {
  World w;
  for (const auto& row : kHarnessRows) {
    const HarnessAdapter& adapter = Adapters::adapter(row.value);
    EXPECT_EQ(adapter.harness(), row.value);
    w.request.candidate.harness = row.value;
    EXPECT_NE(Adapters::parser(w.request, w.env.paths), nullptr);
    if (row.value == Harness::claudeCode || row.value == Harness::codex) continue;
    try {
      adapter.launch(w.request, w.env);
      ADD_FAILURE() << row.name << " launched";
    } catch (const AdapterError& e) {
      // Every harness has its adapter; none of the tools is installed here.
      EXPECT_EQ(e.which(), AdapterError::Case(AdapterError::NotInstalled{row.value})) << row.name;
    }
  }
}

}  // namespace
}  // namespace kelvo
