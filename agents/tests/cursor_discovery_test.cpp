#include "agents/cursor_discovery.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "KelvoCore/text.h"
#include "agents/cursor_windows.h"
#include "agents/tests/session_home.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::jsonl;
using testing::kCutoff;
using testing::kNow;
using testing::SessionHome;
using Strings = std::vector<std::string>;

// The test home lies in /tmp, so /tmp is left out here to let the home
// folder's own rule show.
const Discovery::TemporaryRoots kTemporary{"/var/tmp", "/dev/shm"};

TEST(CursorDiscovery, Slug) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/ann/my app", "home-ann-my-app"},
      {"/home/ann/a-b/", "home-ann-a-b"},
      {"/home/ann/./x/../y", "home-ann-y"},
      {"/", ""},
  };
  for (const auto& [folder, slug] : cases) EXPECT_EQ(Discovery::cursorSlug(folder), slug) << folder;
}

TEST(CursorDiscovery, KeepsProject) {
  const Discovery::TemporaryRoots roots{"/tmp", "/var/tmp", "/dev/shm", "/run/user/1000/tmp/"};
  const std::pair<const char*, bool> cases[] = {
      {"/home/ann/app", true}, {"/home/ann", false},      {"/home/ann/", false},    {"/", false},
      {"/tmp", false},         {"/tmp/x/y", false},       {"/tmpfoo", true},         {"/var/tmp/a", false},
      {"/dev/shm", false},     {"/run/user/1000/tmp/w", false}, {"/home/ann/app/..", false}, {"", false},
      {"relative/app", false},
  };
  for (const auto& [folder, keeps] : cases)
    EXPECT_EQ(Discovery::keepsProject(folder, "/home/ann", roots), keeps) << folder;
}

TEST(CursorDiscovery, Milliseconds) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"500", 0.5}, {"1799999995000", 1799999995.0}, {"0", std::nullopt}, {"-3", std::nullopt},
      {"\"1000\"", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& [text, date] : cases) {
    const json::Value v = json::parse(text);
    EXPECT_EQ(Discovery::milliseconds(&v), date) << text;
  }
  EXPECT_EQ(Discovery::milliseconds(nullptr), std::nullopt);
}

void storage(SessionHome& home, const std::string& entry, const std::string& folderURL) {
  home.write(".config/Cursor/User/workspaceStorage/" + entry + "/workspace.json",
             R"({"folder":")" + folderURL + R"("})");
}
void chat(SessionHome& home, const std::string& entry, const std::string& cwd) {
  home.write(".cursor/chats/h1/" + entry + "/meta.json", R"({"cwd":")" + cwd + R"("})");
}

TEST(CursorDiscovery, SlugMap) {
  SessionHome home;
  storage(home, "1", "file:///home/ann/a-b");
  storage(home, "2", "file:///home/ann/app");
  storage(home, "3", "file:///home/ann/team.code-workspace");
  storage(home, "4", "file:///home/ann/my%20app");
  storage(home, "5", "vscode-remote://ssh-remote+box/srv/site");
  home.write(".config/Cursor/User/workspaceStorage/6/workspace.json", R"({"folder":7})");
  chat(home, "c1", "/home/ann/a/b");  // shares home-ann-a-b with the first
  chat(home, "c2", "/home/ann/a-b");  // and the slug stays dropped
  chat(home, "c3", "/home/ann/app/");
  chat(home, "c4", "/var/tmp/scratch");
  chat(home, "c5", home.home().string());
  chat(home, "c6", "/home/ann/w.code-workspace");
  const std::map<std::string, std::string> expected{
      {"home-ann-app", "/home/ann/app/"},
      {"home-ann-my-app", "/home/ann/my app"},
      {"srv-site", "/srv/site"},
  };
  EXPECT_EQ(Discovery::cursorSlugMap(home.paths(), kTemporary), expected);
}

std::string cursorLine(const std::string& role, const std::string& text) {
  return R"({"role":")" + role + R"(","message":{"content":[{"type":"text","text":")" + text + R"("}]}})";
}

struct Session {
  std::string id;
  std::string workspace;
  std::string title;
  double lastActive;
  friend bool operator==(const Session&, const Session&) = default;
};

std::vector<Session> summary(const std::vector<DiscoveredSession>& sessions) {
  std::vector<Session> out;
  for (const auto& s : sessions) out.push_back({s.id(), s.workspace, s.title.raw(), s.lastActive});
  return out;
}

void PrintTo(const Session& s, std::ostream* os) { *os << s.id << " " << s.workspace << " " << s.title << " " << s.lastActive; }

TEST(CursorDiscovery, TranscriptsAndACPSessions) {
  SessionHome home;
  storage(home, "1", "file:///home/ann/app");
  storage(home, "2", "file://" + home.home().string());
  storage(home, "3", "file:///home/ann/a-b");
  chat(home, "c1", "/home/ann/a/b");
  const std::string t = ".cursor/projects/home-ann-app/agent-transcripts/";
  home.write(t + "t1/t1.jsonl",
             jsonl({cursorLine("assistant", "hello"), cursorLine("user", "<system-reminder>x"),
                    cursorLine("user", "\\n\\nfix the tests"), cursorLine("user", "later")}),
             kNow - 10);
  home.write(t + "t2/t2.jsonl", jsonl({cursorLine("user", std::string(300, 'z'))}), kNow - 20);
  home.write(t + "t3/t3.jsonl", jsonl({cursorLine("user", "too old")}), kCutoff);
  home.write(t + "t4/t4.jsonl", jsonl({cursorLine("user", " ")}), kNow);
  home.write(t + "plain", jsonl({cursorLine("user", "a file, not a folder")}), kNow);
  home.write(".cursor/projects/" + Discovery::cursorSlug(home.home().string()) + "/agent-transcripts/h/h.jsonl",
             jsonl({cursorLine("user", "in the home folder")}), kNow);
  home.write(".cursor/projects/home-ann-a-b/agent-transcripts/x/x.jsonl", jsonl({cursorLine("user", "ambiguous")}),
             kNow);
  home.write(".cursor/projects/home-ann-unknown/agent-transcripts/u/u.jsonl", jsonl({cursorLine("user", "no map")}),
             kNow);

  const std::string acp = ".cursor/acp-sessions/";
  home.write(acp + "t1/meta.json", R"({"cwd":"/home/ann/app","title":"same ref as a transcript"})");
  home.write(acp + "a1/meta.json", R"({"cwd":"/home/ann/srv","title":"from ACP","updatedAtMs":1799999990000})");
  home.write(acp + "a2/meta.json", R"({"cwd":"/home/ann/srv","title":"zero time","updatedAtMs":0})", kNow - 30);
  home.write(acp + "a3/meta.json", R"({"cwd":"/home/ann/srv","title":"text time","updatedAtMs":"1"})", kNow - 31);
  home.write(acp + "a4/meta.json", R"({"cwd":"/home/ann/srv","title":"  "})");
  home.write(acp + "a5/meta.json", R"({"cwd":"/var/tmp/x","title":"temporary"})");
  home.write(acp + "a6/meta.json", R"({"cwd":"/home/ann/srv","title":"old","updatedAtMs":500})");

  const std::vector<Session> expected{
      {"cursor:t1", "/home/ann/app", "\n\nfix the tests", kNow - 10},
      {"cursor:t2", "/home/ann/app", std::string(240, 'z'), kNow - 20},
      {"cursor:a1", "/home/ann/srv", "from ACP", 1799999990.0},
      {"cursor:a2", "/home/ann/srv", "zero time", kNow - 30},
      {"cursor:a3", "/home/ann/srv", "text time", kNow - 31},
  };
  const auto sessions = Discovery::cursorSessions(home.paths(), kCutoff, kTemporary);
  EXPECT_EQ(summary(sessions), expected);
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0].file, (home.home() / t / "t1/t1.jsonl").string());
  EXPECT_EQ(sessions[0].model, std::nullopt);
  EXPECT_EQ(sessions.back().file, (home.home() / acp / "a3/meta.json").string());

  auto all = Discovery::cursorACP(home.paths(), 0, kTemporary);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].ref, "a6");
  EXPECT_EQ(all[3].lastActive, 0.5);
}

TEST(CursorDiscovery, TitlesAreCutByCharactersAfterRedaction) {
  SessionHome home;
  // 231 accented characters of two scalars each, then a key the cut would split.
  std::string text;
  for (int i = 0; i < 231; ++i) text += "e\u0301";
  text += " sk-ant-api03-AbCdEfGhIjKlMnOpQrStUv";
  auto file = home.write("t.jsonl", jsonl({cursorLine("user", text)}));
  auto s = Discovery::cursorTranscript(file, "/home/ann/app", kNow);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(text::characterCount(s->title.raw()), 240u);
  EXPECT_EQ(s->title.raw().find("sk-ant"), std::string::npos);
  EXPECT_TRUE(s->title.raw().ends_with(" [redacte")) << s->title.raw();
}

TEST(CursorWindows, Folders) {
  const char* state = R"({"windowsState":{
      "lastActiveWindow":{"folder":"file:///home/ann/a"},
      "openedWindows":[
        {"folder":"file:///home/ann/b"},
        {"folder":"file:///home/ann/a"},
        {"workspaceIdentifier":{"uri":"file:///home/ann/w.code-workspace"}},
        {"workspaceIdentifier":{"uri":{"external":5,"fsPath":"/home/ann/c"}}},
        {"workspaceIdentifier":{"uri":{"fsPath":"/home/ann/d"}}},
        {"workspaceIdentifier":{"uri":{"external":"file:///home/ann/e%20f","fsPath":"/x"}}},
        {"folder":5,"workspaceIdentifier":{"uri":"/home/ann/g"}},
        "not a window"]}})";
  EXPECT_EQ(CursorWindows::folders(state),
            (Strings{"/home/ann/a", "/home/ann/b", "/home/ann/w.code-workspace", "/home/ann/d", "/home/ann/e f",
                     "/home/ann/g"}));
  for (const char* bytes : {"not json", "{}", R"({"windowsState":[]})", R"({"windowsState":{"openedWindows":{}}})"})
    EXPECT_EQ(CursorWindows::folders(bytes), Strings{}) << bytes;
}

TEST(CursorWindows, FilePath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("file:///home/ann/w.code-workspace")", "/home/ann/w.code-workspace"},
      {R"("/home/ann/w.code-workspace")", std::nullopt},
      {R"("/home/ann/app")", "/home/ann/app"},
      {R"("file:///home/ann/my%20app")", "/home/ann/my app"},
      {R"("file://localhost/home/ann/x?query#part")", "/home/ann/x"},
      {R"("file:/home/ann/x")", "/home/ann/x"},
      {R"("file:")", std::nullopt},
      {R"("file:///home/bad%zz")", std::nullopt},
      {R"("file:///home/ann/nul%00")", std::nullopt},
      {R"("vscode-remote://ssh-remote+box/srv/app")", std::nullopt},
      {R"("relative/app")", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& [value, path] : cases) {
    const json::Value v = json::parse(value);
    EXPECT_EQ(CursorWindows::filePath(&v), path) << value;
  }
  EXPECT_EQ(CursorWindows::urlPath("vscode-remote://ssh-remote+box/srv/app"), "/srv/app");
  EXPECT_EQ(CursorWindows::urlPath("/no/scheme"), std::nullopt);
  EXPECT_EQ(CursorWindows::urlPath("file:///a b"), std::nullopt);
}

}  // namespace
}  // namespace kelvo
