// The tray's tests run inside a QApplication (menus and the tray icon are
// widgets): offscreen unless a display is there (the gui label's binary).
// Settings and caches go to a private folder.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const bool display = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
  if (!display && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir xdg;
  qputenv("XDG_CONFIG_HOME", (xdg.path() + "/config").toUtf8());
  qputenv("XDG_CACHE_HOME", (xdg.path() + "/cache").toUtf8());
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
