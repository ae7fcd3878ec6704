/*
 * Checks UserDefaults against real files: where the standard file lies, that one instance reads
 * back what another wrote, and that the file and its folders end up closed to other users. The
 * tests that write work in a temporary folder of their own, and an inner scope destroys the first
 * writer before its file is looked at.
 */
#include "Orvane/user_defaults.h"

#include <sys/stat.h>

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <filesystem>

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(UserDefaults, LivesInTheXdgConfigFolder) {
  EXPECT_EQ(UserDefaults::standardFile(), qEnvironmentVariable("XDG_CONFIG_HOME") + "/Orvane/Orvane.conf");
}

TEST(UserDefaults, ValuesSurviveANewInstanceAndNoneRemovesTheKey) {
  QTemporaryDir dir;
  const QString file = dir.path() + "/Orvane.conf";
  {
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.string(kWorkspaceKey), std::nullopt);
    defaults.setString(kWorkspaceKey, "/home/ana/src/ä b");
    defaults.setFlag("onboarded", true);
  }
  UserDefaults again(file);
  EXPECT_EQ(again.string(kWorkspaceKey), "/home/ana/src/ä b");
  EXPECT_TRUE(again.flag("onboarded", false));
  again.setString(kWorkspaceKey, std::nullopt);
  // Read through a third instance while `again` is still alive, so the removal must be visible
  // outside the instance that made it.
  EXPECT_EQ(UserDefaults(file).string(kWorkspaceKey), std::nullopt);
}

// The permission bits without the file type: a regular file's 0100600 becomes 0600. If stat fails
// the test fails and the result is 0.
unsigned mode(const QString& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0) << path.toStdString();
  return st.st_mode & 07777;
}

// Under the usual umask, what the file says (the folder last worked in, the
// windows' places) stays the user's alone, from its first write on.
TEST(UserDefaults, TheFileAndTheFoldersMadeForItArePrivate) {
  const mode_t umaskBefore = ::umask(022);
  struct Case {
    const char* name;
    bool earlier;  // a wide file and folder left by an earlier version
  };
  for (const Case c : {Case{"fresh", false}, Case{"earlier", true}}) {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/config/Orvane";
    const QString file = folder + "/Orvane.conf";
    if (c.earlier) {
      std::filesystem::create_directories(folder.toStdString());
      ::chmod(folder.toLocal8Bit().constData(), 0755);
      QFile made(file);
      ASSERT_TRUE(made.open(QIODevice::WriteOnly));
      made.write("[General]\nonboarded=true\n");
      made.close();
      ::chmod(file.toLocal8Bit().constData(), 0644);
    }
    {
      UserDefaults defaults(file);
      defaults.setString(kWorkspaceKey, "/home/ana/src");
      // Only the earlier file was seeded with the flag, so closing the modes must not lose its
      // contents.
      EXPECT_EQ(defaults.flag("onboarded", false), c.earlier) << c.name;
    }
    EXPECT_EQ(mode(file), 0600u) << c.name;
    EXPECT_EQ(mode(folder), 0700u) << c.name;
    if (!c.earlier) {
      EXPECT_EQ(mode(dir.path() + "/config"), 0700u) << c.name << ": a missing parent";
    }
    EXPECT_EQ(UserDefaults(file).string(kWorkspaceKey), "/home/ana/src") << c.name;
  }
  ::umask(umaskBefore);
}

}  // namespace
}  // namespace orvane
