#include "KelvoCore/paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "KelvoCore/errors.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

unsigned mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Paths, RootAndHomeFollowTheEnvironment) {
  struct Case {
    const char* name;
    Environment env;
    fs::path root;
    fs::path home;
  };
  const fs::path cwd = fs::current_path();
  const Case cases[] = {
      {"default", {{"HOME", "/h"}}, "/h/.local/share/Orvane", "/h"},
      {"xdg", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/data"}}, "/data/Orvane", "/h"},
      {"relative xdg ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}, "/h/.local/share/Orvane", "/h"},
      {"empty xdg ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, "/h/.local/share/Orvane", "/h"},
      {"kelvo home wins", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/data"}, {"KELVO_HOME", "/k"}}, "/k", "/h"},
      {"empty kelvo home", {{"HOME", "/h"}, {"KELVO_HOME", ""}}, "/h/.local/share/Orvane", "/h"},
      {"relative kelvo home", {{"HOME", "/h"}, {"KELVO_HOME", "k"}}, cwd / "k", "/h"},
      {"no home", {}, fs::path(accountHomeFolder()) / ".local/share/Orvane", accountHomeFolder()},
  };
  for (const auto& c : cases) {
    auto p = Paths::current(c.env);
    EXPECT_EQ(p.root, c.root) << c.name;
    EXPECT_EQ(p.home, c.home) << c.name;
  }
}

TEST(Paths, MembersLieUnderRootOrHome) {
  auto p = Paths::current({{"HOME", "/h"}, {"KELVO_HOME", "/k"}});
  EXPECT_EQ(p.socket(), "/k/kelvod.sock");
  EXPECT_EQ(p.journal(), "/k/journal.jsonl");
  EXPECT_EQ(p.launch(), "/k/launch");
  EXPECT_EQ(p.codexSessions(), "/h/.codex/sessions");
  EXPECT_EQ(p.cursorStorage(), "/h/.config/Cursor/User/globalStorage/storage.json");
  Paths same{"/k", "/h"};
  EXPECT_EQ(p, same);
  EXPECT_EQ(std::hash<Paths>{}(p), std::hash<Paths>{}(same));
  EXPECT_NE(p, (Paths{"/k", "/other"}));
}

TEST(Paths, PrepareMakesPrivateFoldersAndNarrowsWideOnes) {
  testing::TempDir tmp;
  Paths p{tmp / "a/b/root", tmp / "home"};
  fs::create_directories(p.root);
  fs::permissions(p.root, fs::perms(0755));
  p.prepare();
  p.prepare();
  for (const auto& f : {p.root, p.launch(), p.logs(), p.workspaces(), p.attachments()}) EXPECT_EQ(mode(f), 0700u) << f;

  Paths fresh{tmp / "x/y", tmp / "home"};
  fresh.prepare();
  EXPECT_EQ(mode(tmp / "x"), 0700u);
}

TEST(Paths, PrepareStopsAtAFileInTheWay) {
  testing::TempDir tmp;
  Paths p{tmp / "root", tmp / "home"};
  tmp.write("root/logs", "not a folder");
  EXPECT_THROW(p.prepare(), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(p.launch()));
  EXPECT_FALSE(fs::exists(p.workspaces()));
}

TEST(Paths, SocketPathLimitIs103Bytes) {
  const std::string dir = "/" + std::string(90, 'd');  // 91 + "/kelvod.sock" = 103
  EXPECT_NO_THROW(requireSocketPathFits(Paths{dir, "/h"}.socket()));
  try {
    requireSocketPathFits(Paths{dir + "e", "/h"}.socket());
    FAIL() << "a 104-byte path passed";
  } catch (const UserError& e) {
    EXPECT_EQ(e.sentence(), "socket path too long: " + dir + "e/kelvod.sock");
  }
}

}  // namespace
}  // namespace kelvo
