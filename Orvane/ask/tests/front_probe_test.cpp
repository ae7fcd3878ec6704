// The probe on process tables played by the test (the walk's limits, what
// becomes a FrontProcess, Grok's live sessions), on editor workspace files,
// and once on the real /proc with a child whose executable was removed.
#include "Orvane/ask/front_probe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace orvane {
namespace {

using namespace kelvo;
namespace fs = std::filesystem;

// A process table: children, command and working folder per pid.
struct Table {
  std::map<int32_t, std::vector<int32_t>> children;
  std::map<int32_t, std::string> command;
  std::map<int32_t, std::string> cwd;

  // The callbacks hold a pointer to this Table, so it has to outlive the ProcessTable it hands
  // out, and changes to the maps made afterwards are still seen. A pid missing from children
  // simply has none; one missing from command or cwd gives nullopt, which is how a test plays a
  // process that cannot be read.
  FrontProbe::ProcessTable table() const {
    return {[this](int32_t pid) {
              auto it = children.find(pid);
              return it == children.end() ? std::vector<int32_t>{} : it->second;
            },
            [this](int32_t pid) -> std::optional<std::string> {
              auto it = command.find(pid);
              return it == command.end() ? std::nullopt : std::optional(it->second);
            },
            [this](int32_t pid) -> std::optional<std::string> {
              auto it = cwd.find(pid);
              return it == cwd.end() ? std::nullopt : std::optional(it->second);
            }};
  }
};

// A chain root -> 2 -> 3 -> ... -> root + length.
Table chain(int32_t root, int length) {
  Table t;
  // Each pid gets exactly one child, the next number, so chain(100, 9) fills 100 to 108 and the
  // last descendant is 109.
  for (int32_t pid = root; pid < root + length; ++pid) t.children[pid] = {pid + 1};
  return t;
}

TEST(FrontProbeWalk, StopsAtTheSixthGeneration) {
  // Nine generations lie below 100, so 107, 108 and 109 are there to be found and have to be left
  // out.
  const Table t = chain(100, 9);
  EXPECT_EQ(FrontProbe::descendants(100, t.table()), (std::vector<int32_t>{101, 102, 103, 104, 105, 106}));
}

TEST(FrontProbeWalk, TakesTheFirstEightyBreadthFirst) {
  // 10 children, each with 10 children: 110 descendants.
  Table t;
  std::vector<int32_t> expected;
  for (int32_t i = 0; i < 10; ++i) {
    t.children[1].push_back(10 + i);
    // The whole first generation goes into the expected list before any grandchild; a depth-first
    // walk would give 10, 1000, 1001 and so on instead.
    expected.push_back(10 + i);
  }
  for (int32_t i = 0; i < 10; ++i)
    for (int32_t j = 0; j < 10; ++j) {
      t.children[10 + i].push_back(1000 + i * 10 + j);
      expected.push_back(1000 + i * 10 + j);
    }
  // 80 is the 10 children plus 70 grandchildren, so the list ends at 1069, the last child of 16.
  expected.resize(80);
  EXPECT_EQ(FrontProbe::descendants(1, t.table()), expected);
}

TEST(FrontProbeWalk, ListsAProcessMetTwiceOnceAndNeverTheWindowsOwn) {
  Table t;
  // 2 is listed twice by the same parent, 4 is reached through both 2 and 3, and 2 names the root
  // as its child, which closes a loop. Each pid may appear once and the root not at all.
  t.children[1] = {2, 3, 2};
  t.children[2] = {4, 1};
  t.children[3] = {4};
  EXPECT_EQ(FrontProbe::descendants(1, t.table()), (std::vector<int32_t>{2, 3, 4}));
}

class FrontProbeCurrent : public ::testing::Test {
 protected:
  // The home folder starts empty inside the temporary folder, so the session and editor files
  // below it are just those a test writes.
  FrontProbeCurrent() { fs::create_directories(dir / "home"); }
  Paths paths() const { return Paths{dir / "root", dir / "home"}; }
  // The window is copied into its callback, while the process callbacks read the fixture's table,
  // so a test can fill the table at any time before the probe runs.
  FrontProbe::Sources sources(std::optional<FrontProbe::ActiveWindow> window) const {
    return {[window] { return window; }, table.table()};
  }
  std::string folder(const std::string& name) const {
    fs::create_directories(dir / name);
    return (dir / name).string();
  }

  kelvo::testing::TempDir dir;
  Table table;
  const double now = 1'800'000'000;
};

TEST_F(FrontProbeCurrent, ATerminalsAgentBelowItsShellGivesTheAgentsFolder) {
  const std::string project = folder("project");
  // xterm 10 -> bash 11 -> (node 12 elsewhere, zsh 14 -> claude 13 in project)
  table.children = {{10, {11}}, {11, {12, 14}}, {14, {13}}};
  table.command = {{11, "bash"}, {12, "node"}, {13, "claude"}, {14, "zsh"}};
  // The node process is the only one outside the project, and breadth first it comes before the
  // agent (11, 12, 14, 13). The zsh folder is the project with a trailing slash; the expected
  // answer is the plain form.
  table.cwd = {{11, project}, {12, folder("elsewhere")}, {13, project}, {14, project + "/"}};
  const auto found = FrontProbe::current(paths(), now, sources(FrontProbe::ActiveWindow{10, "XTerm"}));
  EXPECT_EQ(found.workspace, project);
  EXPECT_FALSE(found.session);
}

TEST_F(FrontProbeCurrent, AnAgentWhoseCommandCannotBeReadIsSkippedButItsChildrenAreNot) {
  // The shell's child lost its command (the process is half gone); its own
  // child still counts, and the shell without a folder does not.
  const std::string project = folder("project");
  table.children = {{10, {11}}, {11, {12}}, {12, {13}}};
  // Only 13 has both a command and a folder: 11 lacks the folder and 12 the command. The walk
  // therefore has to go on through 12 to reach it.
  table.command = {{11, "bash"}, {13, "codex"}};
  table.cwd = {{12, project}, {13, project}};  // the shell's folder is unreadable
  const auto found = FrontProbe::current(paths(), now, sources(FrontProbe::ActiveWindow{10, "XTerm"}));
  EXPECT_EQ(found.workspace, project);
}

TEST_F(FrontProbeCurrent, NoActiveWindowReadsNoProcess) {
  table.children = {{10, {11}}};
  // An agent in an existing folder, so that a walk would have something to report if it did take
  // place.
  table.command = {{11, "claude"}};
  table.cwd = {{11, folder("project")}};
  int asked = 0;
  FrontProbe::Sources s = sources(std::nullopt);
  // The original callback is copied out before it is replaced; calling s.processes.children from
  // inside the new one would make it call itself without end.
  auto children = s.processes.children;
  s.processes.children = [&asked, children](int32_t pid) {
    ++asked;
    return children(pid);
  };
  const auto found = FrontProbe::current(paths(), now, s);
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(found.workspace);
  EXPECT_FALSE(found.session);
}

TEST_F(FrontProbeCurrent, GrokLiveSessionsCountOnlyBelowTheWindow) {
  const std::string mine = folder("mine");
  const std::string theirs = folder("theirs");
  table.children = {{10, {11}}};
  table.command = {{11, "fish"}};
  table.cwd = {{11, folder("shell")}};
  // The session of pid 999 comes first in the file, so picking the first entry without looking at
  // its pid would give g-other.
  dir.write("home/.grok/active_sessions.json",
            R"([{"session_id":"g-other","cwd":")" + theirs + R"(","pid":999},)"
            R"({"session_id":"g-mine","cwd":")" + mine + R"(","pid":11}])");
  const auto live = FrontProbe::liveSessions(paths(), {11});
  // Fatal on purpose, since the lines after it index the first element.
  ASSERT_EQ(live.size(), 1u) << "the Grok file's shape changed?";
  EXPECT_EQ(live[0].ref, "g-mine");
  EXPECT_EQ(live[0].workspace, mine);
}

// ---- editor windows

TEST(FrontProbeFolders, CodeWorkspaceFilesNeedExactlyOneFolder) {
  kelvo::testing::TempDir dir;
  fs::create_directories(dir / "app/src");
  fs::create_directories(dir / "lib");
  // The path is relative to the workspace file's own folder: ws/../app/./src/.. comes down to app,
  // and the result is expected without the dots.
  const auto one = dir.write("ws/one.code-workspace", R"({"folders":[{"path":"../app/./src/.."}]})");
  // Both folders exist, so it is their number alone that gives no answer.
  const auto two = dir.write("ws/two.code-workspace", R"({"folders":[{"path":"../app"},{"path":"../lib"}]})");
  const auto absolute = dir.write("ws/abs.code-workspace", R"({"folders":[{"path":")" + (dir / "lib").string() + R"("}]})");
  const auto missing = dir.write("ws/missing.code-workspace", R"({"folders":[{"path":"../nowhere"}]})");
  // The JSON breaks off in the middle, which has to end in nullopt like a missing file.
  const auto broken = dir.write("ws/broken.code-workspace", R"({"folders":[{"path":)");
  const auto notString = dir.write("ws/number.code-workspace", R"({"folders":[{"path":3}]})");
  const auto file = dir.write("app/readme.txt", "hello");

  struct Case {
    std::string path;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {one.string(), (dir / "app").string()},
      {two.string(), std::nullopt},
      {absolute.string(), (dir / "lib").string()},
      {missing.string(), std::nullopt},
      {broken.string(), std::nullopt},
      {notString.string(), std::nullopt},
      {(dir / "ws/absent.code-workspace").string(), std::nullopt},
      {file.string(), std::nullopt},
      {(dir / "lib").string() + "/", (dir / "lib").string()},
      {(dir / "nothing").string(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FrontProbe::existingFolder(c.path), c.folder) << c.path;
}

TEST_F(FrontProbeCurrent, CursorsWindowFoldersAreReadOnlyForTheEditor) {
  const std::string app = folder("app");
  // The folder is stored as a file URL. The path is absolute, so its own leading slash makes the
  // third one after the scheme.
  dir.write("home/.config/Cursor/User/globalStorage/storage.json",
            R"({"windowsState":{"lastActiveWindow":{"folder":"file://)" + app + R"("},"openedWindows":[]}})");
  // The process table is empty here, so the folder can come only from the storage file.
  EXPECT_EQ(FrontProbe::current(paths(), now, sources(FrontProbe::ActiveWindow{0, "Cursor"})).workspace, app);
  EXPECT_FALSE(FrontProbe::current(paths(), now, sources(FrontProbe::ActiveWindow{0, "XTerm"})).workspace);
}

TEST(FrontProbeClass, PrefersTheClassTheTableKnows) {
  using namespace std::string_literals;
  // The input is two names, each ended by a NUL. The s suffix keeps the embedded NULs; a plain
  // literal turned into a string would stop after "xterm".
  EXPECT_EQ(FrontProbe::windowClass("xterm\0XTerm\0"s), "XTerm");
  EXPECT_EQ(FrontProbe::windowClass("gnome-terminal-server\0Unknown\0"s), "gnome-terminal-server");
  EXPECT_EQ(FrontProbe::windowClass("navigator\0Firefox\0"s), "Firefox");
  EXPECT_EQ(FrontProbe::windowClass(""s), std::nullopt);
}

// ---- the real /proc

TEST(FrontProbeSystem, AnAgentWhoseExecutableWasRemovedStillCounts) {
  kelvo::testing::TempDir dir;
  const fs::path agent = dir / "bin/claude";
  fs::create_directories(agent.parent_path());
  // A copy, so that removing it later leaves the system's sleep alone.
  fs::copy_file("/bin/sleep", agent);
  fs::create_directories(dir / "project");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The folder is changed before the exec because the new program inherits it. A failure leaves
    // through _exit, which skips the destructors and exit handlers the child shares with the test
    // process.
    if (chdir((dir / "project").c_str()) != 0) _exit(127);
    execl(agent.c_str(), "claude", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the child runs the copy, then take it away.
  for (int i = 0; i < 200 && FrontProbe::ProcessTable::system().command(child) != "claude"; ++i) usleep(10'000);
  // On Linux the exe link of a running process whose file was unlinked reads with " (deleted)" at
  // its end, yet the command must still come out as "claude". Removing the file before the exec
  // would leave the child nothing to run.
  fs::remove(agent);

  const auto below = FrontProbe::descendants(getpid(), FrontProbe::ProcessTable::system());
  const auto table = FrontProbe::ProcessTable::system();
  // Searched for rather than compared with a whole list, as the test process may have other
  // children.
  EXPECT_NE(std::find(below.begin(), below.end(), child), below.end());
  EXPECT_EQ(table.command(child), "claude");
  EXPECT_EQ(table.workingDirectory(child), (dir / "project").string());
  kill(child, SIGKILL);
  // Reaps the killed child, which would otherwise stay a zombie below the test process.
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace orvane
