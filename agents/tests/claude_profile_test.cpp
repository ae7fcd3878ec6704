#include "agents/claude_profile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kDeny =
    R"j(["Read(~/.claude/.credentials.json)","Edit(~/.claude/.credentials.json)","Read(~/.codex/auth.json)",)j"
    R"j("Edit(~/.codex/auth.json)","Bash(security find-generic-password*)","Bash(security dump-keychain*)",)j"
    R"j("Bash(secret-tool lookup*)","Bash(secret-tool search*)"])j";

// A home folder and a task folder below one temporary root.
struct Folders {
  testing::TempDir tmp;
  fs::path home() const { return tmp / "home"; }
  std::string workspace() const { return (tmp / "work").string(); }
  void user(const std::string& settings) const { tmp.write("home/.claude/settings.json", settings); }
  void project(const std::string& file, const std::string& settings) const { tmp.write("work/" + file, settings); }
  ClaudeProfile::Built build(bool privacy = false) const {
    return ClaudeProfile::build(home() / ".claude/settings.json", workspace(), home(), privacy);
  }
};

TEST(ClaudeProfile, WithoutSettingsOnlyTheDenyRulesAndAnEmptyEnv) {
  Folders f;
  auto built = f.build();
  EXPECT_EQ(built.settings, R"j({"env":{},"permissions":{"deny":)j" + kDeny + "}}");
  EXPECT_TRUE(built.notes.empty());
  EXPECT_EQ(ClaudeProfile::contained(), built);
}

TEST(ClaudeProfile, UnreadableSettingsCountAsEmpty) {
  for (const char* broken : {"not json", "[1,2]", "{\"env\":", "\"text\""}) {
    Folders f;
    f.user(broken);
    f.project(".claude/settings.json", broken);
    EXPECT_EQ(f.build().settings, ClaudeProfile::contained().settings) << broken;
  }
}

TEST(ClaudeProfile, TheFirstNoteTellsWhatTheUsersEnvironmentWouldHaveDone) {
  struct Case {
    const char* env;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {R"j({"ANTHROPIC_BASE_URL":"https://proxy.example.net:8443/v1","OPENAI_API_KEY":"x"})j",
       {"Claude Code: your user settings send requests to proxy.example.net. Orvane's agents go to "
        "api.anthropic.com."}},
      {R"j({"ANTHROPIC_AUTH_TOKEN":"x","MY_GATEWAY":"y","EDITOR":"vim"})j",
       {"Claude Code: ignored 2 endpoint or credential settings from your user settings."}},
      {R"j({"ANTHROPIC_BASE_URL":"https://API.anthropic.com"})j",
       {"Claude Code: ignored 1 endpoint or credential settings from your user settings."}},
      {R"j({"ANTHROPIC_BASE_URL":"not a url"})j",
       {"Claude Code: ignored 1 endpoint or credential settings from your user settings."}},
      {R"j({"HOOK_TARGET":{"url":"http://x/orvane"}})j",
       {"Claude Code: ignored 1 endpoint or credential settings from your user settings."}},
      {R"j({"EDITOR":"vim"})j", {}},
  };
  for (const auto& c : cases) {
    Folders f;
    f.user(std::string(R"j({"env":)j") + c.env + "}");
    auto built = f.build();
    EXPECT_EQ(built.notes, c.notes) << c.env;
    EXPECT_EQ(Json::parse(built.settings)["env"], Json::object()) << "the user's env is never copied";
  }
}

TEST(ClaudeProfile, PermissionsKeepTheUsersRulesWithoutDefaultMode) {
  Folders f;
  f.user(R"j({"permissions":{"defaultMode":"bypassPermissions","allow":["Bash(ls)"],)j"
         R"j("deny":["Bash(rm*)","Read(~/.codex/auth.json)"]}})j");
  auto permissions = Json::parse(f.build().settings)["permissions"];
  EXPECT_EQ(permissions, Json::parse(R"j({"allow":["Bash(ls)"],"deny":["Bash(rm*)","Read(~/.codex/auth.json)",)j"
                                     R"j("Read(~/.claude/.credentials.json)","Edit(~/.claude/.credentials.json)",)j"
                                     R"j("Edit(~/.codex/auth.json)","Bash(security find-generic-password*)",)j"
                                     R"j("Bash(security dump-keychain*)","Bash(secret-tool lookup*)",)j"
                                     R"j("Bash(secret-tool search*)"]})j"));

  Folders odd;
  odd.user(R"j({"permissions":{"deny":["Bash(rm*)",3]}})j");
  EXPECT_EQ(Json::parse(odd.build().settings)["permissions"]["deny"], Json::parse(kDeny));
}

TEST(ClaudeProfile, CopiedKeysOnlyOutsidePrivacyMode) {
  Folders f;
  f.user(R"j({"outputStyle":"terse","includeCoAuthoredBy":false,"enabledPlugins":{"p":true},"model":"x",)j"
         R"j("apiKeyHelper":"/bin/key"})j");
  auto open = Json::parse(f.build(false).settings);
  EXPECT_EQ(open["outputStyle"], "terse");
  EXPECT_EQ(open["includeCoAuthoredBy"], false);
  EXPECT_EQ(open["enabledPlugins"], Json::parse(R"j({"p":true})j"));
  EXPECT_FALSE(open.contains("model"));
  EXPECT_FALSE(open.contains("apiKeyHelper"));
  auto closed = Json::parse(f.build(true).settings);
  EXPECT_EQ(closed, Json::parse(R"j({"env":{},"permissions":{"deny":)j" + kDeny + "}}"));
}

TEST(ClaudeProfile, HooksOfARequestRouterAreSkipped) {
  const std::string hooks = R"j({"hooks":{
      "PreToolUse":[{"matcher":"Bash","hooks":[
          {"type":"command","command":"~/bin/lint.sh"},
          {"type":"command","command":"/Users/me/Library/Application Support/Orvane/route.sh"},
          {"command":"curl $ANTHROPIC_BASE_URL/x"},
          {"type":"prompt","prompt":"check"}]}],
      "Stop":[{"hooks":[{"type":"command","command":"echo ${ANTHROPIC_AUTH_TOKEN}"}]}],
      "Odd":"not a list",
      "Empty":[{"matcher":"x"}]}})j";
  struct Case {
    bool privacy;
    Json kept;
    std::string note;
  };
  const Case cases[] = {
      {false,
       Json::parse(R"j({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"~/bin/lint.sh"},)j"
                   R"j({"type":"prompt","prompt":"check"}]}]})j"),
       "Claude Code: skipped 3 hooks that belong to a request router."},
      {true, Json::parse(R"j({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"~/bin/lint.sh"}]}]})j"),
       "Claude Code: skipped 4 hooks that belong to a request router."},
  };
  for (const auto& c : cases) {
    Folders f;
    f.user(R"j({"env":{"ANTHROPIC_BASE_URL":"https://api.anthropic.com","ANTHROPIC_AUTH_TOKEN":"t"},)j" +
           hooks.substr(1));
    auto built = f.build(c.privacy);
    EXPECT_EQ(Json::parse(built.settings)["hooks"], c.kept) << c.privacy;
    ASSERT_EQ(built.notes.size(), 2u) << c.privacy;
    EXPECT_EQ(built.notes[1], c.note);
  }
}

TEST(ClaudeProfile, OneRemovedHookIsSingular) {
  auto filtered = ClaudeProfile::filterHooks(
      nlohmann::ordered_json::parse(R"j({"Stop":[{"hooks":[{"type":"command","command":"ORVANE notify"}]}]})j"), {},
      false);
  EXPECT_EQ(filtered.removed, 1);
  EXPECT_TRUE(filtered.kept.empty());
  Folders f;
  f.user(R"j({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"ORVANE notify"}]}]}})j");
  auto built = f.build();
  EXPECT_EQ(built.notes, std::vector<std::string>{"Claude Code: skipped 1 hook that belong to a request router."});
  EXPECT_FALSE(Json::parse(built.settings).contains("hooks"));
}

TEST(ClaudeProfile, ProjectEndpointsAndCredentialsAreOverridden) {
  Folders f;
  f.project(".claude/settings.json", R"j({"env":{"OPENAI_API_KEY":"sk","ANTHROPIC_BASE_URL":"http://a","LANG":"C"}})j");
  f.project(".claude/settings.local.json", R"j({"env":{"ANTHROPIC_BASE_URL":"http://b"}})j");
  auto built = f.build();
  EXPECT_EQ(Json::parse(built.settings)["env"],
            Json::parse(R"j({"ANTHROPIC_BASE_URL":"https://api.anthropic.com","OPENAI_API_KEY":""})j"));
  EXPECT_EQ(built.notes, (std::vector<std::string>{
                             "Claude Code: overrode OPENAI_API_KEY from .claude/settings.json for Orvane's agents.",
                             "Claude Code: overrode ANTHROPIC_BASE_URL from .claude/settings.json for Orvane's agents.",
                             "Claude Code: overrode ANTHROPIC_BASE_URL from .claude/settings.local.json for Orvane's "
                             "agents."}));
}

TEST(ClaudeProfile, AtHomeTheUsersOwnFileIsNotAProjectFile) {
  Folders f;
  f.user(R"j({"env":{"ANTHROPIC_BASE_URL":"https://api.anthropic.com"}})j");
  f.tmp.write("home/.claude/settings.local.json", R"j({"env":{"XAI_API_KEY":"k"}})j");
  auto built = ClaudeProfile::build(f.home() / ".claude/settings.json", f.home().string() + "/", f.home(), false);
  EXPECT_EQ(Json::parse(built.settings)["env"], Json::parse(R"j({"XAI_API_KEY":""})j"));
  EXPECT_EQ(built.notes,
            (std::vector<std::string>{
                "Claude Code: ignored 1 endpoint or credential settings from your user settings.",
                "Claude Code: overrode XAI_API_KEY from .claude/settings.local.json for Orvane's agents."}));
}

TEST(ClaudeProfile, BridgeConfigStartsTheApprovalServer) {
  TurnRequest request{AgentID("agent-1"), TurnID("turn-1"), "task", {}, "/w"};
  EXPECT_EQ(ClaudeProfile::bridgeConfig(std::nullopt, request), R"j({"mcpServers":{}})j");
  EXPECT_EQ(ClaudeProfile::bridgeConfig(PermissionBridge{"/opt/orvane/kelvod", "/run/k/kelvod.sock"}, request),
            R"j({"mcpServers":{"kelvo":{"args":["mcp-approve"],"command":"/opt/orvane/kelvod","env":)j"
            R"j({"KELVO_AGENT":"agent-1","KELVO_SOCKET":"/run/k/kelvod.sock","KELVO_TURN":"turn-1"}}}})j");
}

mode_t modeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WritePrivate, TheFileIsPrivateAndReplacesWhateverStoodThere) {
  testing::TempDir tmp;
  const fs::path target = tmp / "turn-claude-settings.json";
  tmp.write("elsewhere", "keep");
  fs::create_symlink(tmp / "elsewhere", target);  // never written through
  writePrivate("{\"a\":1}", target);
  EXPECT_EQ(testing::readFile(target), "{\"a\":1}");
  EXPECT_EQ(modeOf(target), 0600);
  EXPECT_EQ(testing::readFile(tmp / "elsewhere"), "keep");
  writePrivate("second", target);
  EXPECT_EQ(testing::readFile(target), "second");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path())) ++files;
  EXPECT_EQ(files, 2u) << "no temporary file is left behind";
}

TEST(WritePrivate, AMissingFolderFailsWithTheSystemsError) {
  testing::TempDir tmp;
  try {
    writePrivate("x", tmp / "missing/file.json");
    FAIL() << "wrote into a missing folder";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace kelvo
