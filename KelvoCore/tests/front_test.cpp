/*
 * Checks how a front window is turned into a folder and, where one can be told, an agent session.
 * The first tests take the parts alone: kind() sorts window classes, command() and harness() name
 * processes, folder() tidies paths, and askLink() and grokLive() read outside text. The
 * FrontResolve tests then put these ideas together through Front::resolve(), which is handed the
 * processes, sessions, open folders, live entries and the time as plain data. Editors go by open
 * folders, terminals by their processes, and agent apps by the sessions of their harness.
 */
#include "KelvoCore/front.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelvo {
namespace {

// Stands in for the discovered-session record: the members the resolver reads
// plus one it must carry through untouched.
struct Session {
  Harness harness{};
  std::string ref;
  std::string workspace;
  double lastActive = 0;
  std::string file;
  // Compares every member, file included, so a session that the resolver did not carry through
  // whole fails the test.
  friend bool operator==(const Session&, const Session&) = default;
};

using Context = BasicFrontContext<Session>;
// A fixed time, so that ages on either side of the limit, such as 119 and 120 seconds, are exact.
constexpr double kNow = 1'700'000'000;

// Case counts: "com.apple.Terminal" is a terminal, "com.apple.terminal" is not.
TEST(FrontKind, WindowClassesMapExactly) {
  struct Case {
    std::optional<std::string_view> cls;
    Front::Kind kind;
  };
  const Case cases[] = {
      {std::nullopt, Front::Other{}},
      {"com.apple.Terminal", Front::Terminal{}},
      {"com.apple.terminal", Front::Other{}},
      {"com.mitchellh.ghostty", Front::Terminal{}},
      {"XTerm", Front::Terminal{}},
      {"Gnome-terminal-server", Front::Terminal{}},
      {"org.wezfurlong.wezterm", Front::Terminal{}},
      {"Alacritty", Front::Terminal{}},
      {"foot", Front::Terminal{}},
      {"Cursor", Front::Editor{}},
      {"com.todesktop.230313mzl4w4u92", Front::Editor{}},
      {"com.openai.codex", Front::Agent{Harness::codex}},
      {"com.anysphere.sand", Front::Agent{Harness::grok}},
      {"firefox", Front::Other{}},
  };
  for (const auto& c : cases) EXPECT_EQ(Front::kind(c.cls), c.kind) << c.cls.value_or("(none)");
}

TEST(FrontKind, CommandsNameHarnessesAndShells) {
  EXPECT_EQ(Front::harness("claude"), Harness::claudeCode);
  EXPECT_EQ(Front::harness("agent"), Harness::cursor);
  EXPECT_EQ(Front::harness("cursor-agent"), Harness::cursor);
  EXPECT_EQ(Front::harness("ombrel"), Harness::ombrel);
  // These are command names, not product names: "claude" is known but "claude-code" is not.
  for (auto unknown : {"opencode", "copilot", "Claude", "claude-code", ""}) EXPECT_EQ(Front::harness(unknown), std::nullopt);
  for (auto shell : {"zsh", "bash", "fish"}) EXPECT_TRUE(Front::isShell(shell));
  // isShell() knows a short list of names, so real shells such as sh and dash give false.
  for (auto other : {"sh", "dash", "Bash", "claude"}) EXPECT_FALSE(Front::isShell(other));
}

// As npm installs the tools: `claude` a link to the native "claude.exe",
// `codex` a node script whose launcher starts its native binary.
TEST(FrontKind, AProcessIsNamedAsTheUserStartedIt) {
  struct Case {
    std::string comm;
    std::vector<std::string> arguments;
    std::string executable;
    std::string name;
  };
  const std::string npm = "/home/u/.npm-global/lib/node_modules/";
  // For node the script names the tool: options before it are skipped and ".js" is dropped, so
  // "--no-warnings .../codex.js" gives "codex". A script that is not a known tool leaves "node".
  // Python gets no such treatment: "python3 claude" stays "python3.11", which is the executable's
  // name and not comm.
  const Case cases[] = {
      {"claude", {"claude"}, npm + "@anthropic-ai/claude-code/bin/claude.exe", "claude"},
      {"claude.exe",
       {npm + "@anthropic-ai/claude-code/bin/claude.exe"},
       npm + "@anthropic-ai/claude-code/bin/claude.exe",
       "claude"},
      {"node", {"node", "/home/u/.npm-global/bin/codex", "--full-auto"}, "/usr/bin/node", "codex"},
      {"node", {"/usr/bin/node", "--no-warnings", npm + "@openai/codex/bin/codex.js"}, "/usr/bin/nodejs", "codex"},
      {"codex",
       {npm + "@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex"},
       npm + "@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex",
       "codex"},
      {"MainThread", {"/opt/grok/bin/grok", "chat"}, "/opt/grok/lib/grok-runtime", "grok"},
      {"bash", {"-bash"}, "/usr/bin/bash", "bash"},
      {"", {}, "/opt/bin/claude", "claude"},  // name and arguments unread: the executable's name
      // Not agent tools the probe knows, or not started as one:
      {"opencode", {"opencode"}, npm + "opencode-ai/bin/opencode.exe", "opencode"},
      {"node", {"node", "/home/u/.npm-global/bin/copilot"}, "/usr/bin/node", "node"},
      {"node", {"node", "--inspect"}, "/usr/bin/node", "node"},
      {"python3", {"python3", "claude"}, "/usr/bin/python3.11", "python3.11"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Front::command(c.comm, c.arguments, c.executable), c.name)
        << c.comm << " " << (c.arguments.empty() ? "" : c.arguments.back()) << " " << c.executable;
}

TEST(FrontFolder, Normalises) {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The "~" rows are built from the home folder, so an unset HOME stops the test here.
  ASSERT_FALSE(home.empty());
  // Only absolute paths are tidied: "//a//./b/" becomes "/a/b" and "/.." stops at the root, but
  // the relative "a/../b" comes back as given. "~" expands only alone or before a slash, so
  // "~bob/x" is left as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"/p/", "/p"},       {"/", "/"},         {"//a//./b/", "/a/b"},     {"/a/../b", "/b"},
      {"/..", "/"},        {"a/../b", "a/../b"}, {"~", home},            {"~/x/", home + "/x"},
      {"~bob/x", "~bob/x"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Front::folder(in), out) << in;
}

// An ask URL whose first "dir" item has a value is a link to the ask panel
// whatever the value holds; only a value that decodes cleanly names a folder.
TEST(FrontAskURL, ReadsTheFirstDirItemAndNamesAFolderOnlyWhenItsValueIsAPath) {
  using Front::AskLink;
  // A link that names no folder, which is not the same as std::nullopt, meaning no ask link at
  // all.
  const std::optional<AskLink> noFolder = AskLink{};
  // Escapes are decoded, so "%2Ftmp%2Fa%20b" gives "/tmp/a b", but a plus stays a plus and the
  // fragment is cut off. A raw space spoils the folder even when it sits in another item, as in
  // "x=a b&dir=/c". An empty first dir is final: a later one does not take its place.
  const std::pair<std::string_view, std::optional<AskLink>> cases[] = {
      {"orvane://ask?dir=/tmp/x/", AskLink{"/tmp/x"}},
      {"orvane://ask?dir=%2Ftmp%2Fa%20b", AskLink{"/tmp/a b"}},
      {"orvane://ask?dir=/a+b#frag", AskLink{"/a+b"}},
      {"orvane://ask?x=1&dir=/c", AskLink{"/c"}},
      {"orvane://ask?dir=/a&dir=/b", AskLink{"/a"}},
      {"orvane://ask?dir=/gone", AskLink{"/gone"}},   // whether it exists is the app's question
      {"orvane://ask?dir=/a%0Ab", AskLink{"/a\nb"}},  // escaped: the app judges the path
      {"orvane://ask?dir=%zz", noFolder},
      {"orvane://ask?dir=/a%00b", noFolder},
      {"orvane://ask?dir=%FF%FE", noFolder},
      {"orvane://ask?dir=/a b", noFolder},
      {"orvane://ask?dir=/a\nb", noFolder},
      {"orvane://ask?dir=/a\x1b[31m", noFolder},
      {"orvane://ask?x=a b&dir=/c", noFolder},
      {"orvane://ask?dir=", std::nullopt},
      {"orvane://ask?dir=&dir=/b", std::nullopt},
      {"orvane://ask?dir", std::nullopt},
      {"orvane://ask", std::nullopt},
      {"orvane://ask?other=/a", std::nullopt},
      {"Orvane://ask?dir=/a", std::nullopt},
      {"orvane://Ask?dir=/a", std::nullopt},
      {"orvane://other?dir=/a", std::nullopt},
      {"orvane://ask\n?dir=/a", std::nullopt},
      {"orvane:ask?dir=/a", std::nullopt},
      {"https://ask?dir=/a", std::nullopt},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(Front::askLink(url), want) << url;
    // askFolder() gives std::nullopt both for a link without a folder and for no link, so only
    // askLink() can tell the two apart.
    EXPECT_EQ(Front::askFolder(url), want ? want->folder : std::nullopt) << url;
  }
}

TEST(FrontGrokLive, KeepsOnlyWholeEntries) {
  // The last text holds one good entry and a bare 3: an element that is not an object discards the
  // whole list, whereas an object with bad members, as below, drops out alone.
  for (auto junk : {R"({"session_id":"s","cwd":"/p","pid":1})", "not json", R"([{"session_id":"s","cwd":"/p","pid":1}, 3])"})
    EXPECT_TRUE(Front::grokLive(junk).empty()) << junk;

  // Only "a" and "h" survive. A pid must be a positive whole number that fits in int32_t: 46.0
  // passes as 46, while 4.5, 0, -5, the text "42" and 4000000000 (the limit is 2147483647) do not.
  // An empty session_id or a missing cwd also drops the entry.
  auto got = Front::grokLive(R"([
    {"session_id":"a","cwd":"/p/","pid":41},
    {"session_id":"b","cwd":"/p","pid":"42"},
    {"session_id":"","cwd":"/p","pid":43},
    {"session_id":"c","pid":44},
    {"session_id":"d","cwd":"/q","pid":0},
    {"session_id":"e","cwd":"/q","pid":-5},
    {"session_id":"f","cwd":"/q","pid":4.5},
    {"session_id":"g","cwd":"/q","pid":4000000000},
    {"session_id":"h","cwd":"/q","pid":46.0,"extra":true}])");
  // The folder keeps its trailing slash: grokLive() does not tidy paths.
  std::vector<std::pair<FrontLive, int32_t>> want = {{{Harness::grok, "a", "/p/"}, 41}, {{Harness::grok, "h", "/q"}, 46}};
  EXPECT_EQ(got, want);
}

class FrontResolve : public ::testing::Test {
 protected:
  std::vector<Session> sessions;
  std::vector<FrontLive> live;
  std::vector<std::string> openFolders;

  // The age is in seconds before kNow. Adding another session may move the vector's storage and
  // leave the returned reference dangling, so the tests use indexes into sessions.
  Session& add(Harness h, std::string ref, std::string workspace, double age) {
    return sessions.emplace_back(Session{h, std::move(ref), std::move(workspace), kNow - age, "/f/" + ref});
  }
  Context resolve(std::optional<std::string_view> cls, std::vector<FrontProcess> processes) {
    return Front::resolve(cls, processes, sessions, openFolders, live, kNow);
  }
};

TEST_F(FrontResolve, UnknownWindowGivesNothingWhateverElseIsThere) {
  add(Harness::claudeCode, "c1", "/p", 1);
  live = {{Harness::claudeCode, "c1", "/p"}};
  openFolders = {"/p"};
  // The live entry, open folder and process would all agree on /p, so the empty result can only
  // come from the window class.
  for (auto cls : {std::optional<std::string_view>{}, std::optional<std::string_view>{"firefox"}})
    EXPECT_EQ(resolve(cls, {{"claude", "/p"}}), Context{});
}

TEST_F(FrontResolve, EditorTakesTheFirstOpenFolder) {
  EXPECT_EQ(resolve("Cursor", {}), Context{});
  openFolders = {"/a/", "/b"};
  // The folder is tidied from "/a/" to "/a", and an editor gets no session.
  EXPECT_EQ(resolve("Cursor", {}), (Context{"/a", std::nullopt}));
}

TEST_F(FrontResolve, OneFolderWithoutRecencyLimit) {
  add(Harness::claudeCode, "old", "/p/", 10'000);
  add(Harness::claudeCode, "older", "/p", 20'000);
  // The newest session in the folder, but of another tool, so it must lose to the older ones that
  // match the running claude.
  add(Harness::codex, "other-tool", "/p", 5);
  // "/p/" and "/p" count as one folder. With a single folder age sets no limit, so the session
  // from 10,000 seconds ago is taken as the newer of the two.
  EXPECT_EQ(resolve("XTerm", {{"bash", "/p/"}, {"claude", "/p"}}), (Context{"/p", sessions[0]}));
  // A live entry that names a session wins over the newest.
  live = {{Harness::claudeCode, "older", "/p"}};
  EXPECT_EQ(resolve("XTerm", {{"bash", "/p/"}, {"claude", "/p"}}), (Context{"/p", sessions[1]}));
  // Shells alone: the folder, no session.
  EXPECT_EQ(resolve("XTerm", {{"zsh", "/p"}}), (Context{"/p", std::nullopt}));
  // vim is neither a shell nor an agent, so its folder does not count.
  EXPECT_EQ(resolve("XTerm", {{"vim", "/p"}}), Context{});
}

TEST_F(FrontResolve, SeveralFoldersPickTheOneWithRecentWork) {
  add(Harness::claudeCode, "stale", "/a", 119);
  add(Harness::claudeCode, "fresh", "/a", 30);
  add(Harness::claudeCode, "edge", "/b", 120);  // exactly 120 s: not recent
  std::vector<FrontProcess> procs = {{"zsh", "/b"}, {"claude", "/a"}};
  // Only /a has work younger than 120 seconds, which settles the folder. Within it the session
  // aged 30 beats the one aged 119.
  EXPECT_EQ(resolve("kitty", procs), (Context{"/a", sessions[1]}));
  // The running session is drawn from the recent sessions only.
  live = {{Harness::claudeCode, "edge", "/a"}};
  EXPECT_EQ(resolve("kitty", procs), (Context{"/a", sessions[1]}));
  // No agent in the recent folder: the folder alone.
  EXPECT_EQ(resolve("kitty", {{"zsh", "/a"}, {"claude", "/b"}}), (Context{"/a", std::nullopt}));
}

TEST_F(FrontResolve, SeveralFoldersWithoutRecentWorkFallBackToLiveEntries) {
  // At 5,000 seconds this is not recent, so the choice between /a and /b is left to the live
  // entries.
  add(Harness::grok, "g1", "/b", 5'000);
  std::vector<FrontProcess> procs = {{"zsh", "/a"}, {"grok", "/b"}};
  live = {{Harness::grok, "g1", "/b/"}};
  EXPECT_EQ(resolve("konsole", procs), (Context{"/b", sessions[0]}));
  live = {{Harness::grok, "unknown", "/b"}};
  // The live entry points at /b, but no known session has that ref, so there is no answer, not
  // even the folder.
  EXPECT_EQ(resolve("konsole", procs), Context{});
  live = {{Harness::grok, "g1", "/b"}, {Harness::grok, "x", "/a"}};
  // Live entries in both folders leave the choice open, so nothing is returned even though g1 is a
  // known session.
  EXPECT_EQ(resolve("konsole", procs), Context{});
}

TEST_F(FrontResolve, AgentAppPrefersItsLiveSessionThenItsRecentOnes) {
  add(Harness::grok, "g-old", "/w/", 9'000);
  add(Harness::grok, "g-new", "/w", 10);
  add(Harness::grok, "g-newer", "/w", 5);
  add(Harness::claudeCode, "c", "/other", 1);
  live = {{Harness::grok, "g-old", "/w"}};
  // The live session wins although it is by far the oldest. An agent app needs no processes, as
  // the window class already names the harness.
  EXPECT_EQ(resolve("com.anysphere.sand", {}), (Context{"/w", sessions[0]}));
  live = {{Harness::grok, "missing", "/w"}};
  // The live ref is unknown, so the newest recent session is used: age 5 beats age 10. The claude
  // session aged 1 belongs to another harness and is passed over.
  EXPECT_EQ(resolve("com.anysphere.sand", {}), (Context{"/w", sessions[2]}));
  add(Harness::grok, "elsewhere", "/v", 1);
  // Recent sessions of the same harness now lie in both /w and /v, so no folder can be picked.
  EXPECT_EQ(resolve("com.anysphere.sand", {}), Context{});
}

}  // namespace
}  // namespace kelvo
