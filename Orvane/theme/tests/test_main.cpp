// The theme's tests run in a QGuiApplication on the offscreen platform and
// render the QML styled views with the software scene graph.
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QTemporaryDir xdg;
  qputenv("XDG_CONFIG_HOME", (xdg.path() + "/config").toUtf8());
  qputenv("XDG_CACHE_HOME", (xdg.path() + "/cache").toUtf8());
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
