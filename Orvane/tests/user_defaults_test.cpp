#include "Orvane/user_defaults.h"

#include <QStandardPaths>
#include <QTemporaryDir>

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
  EXPECT_EQ(UserDefaults(file).string(kWorkspaceKey), std::nullopt);
}

}  // namespace
}  // namespace orvane
