// The shell's tests run inside a QApplication on the offscreen platform with
// Qt Quick's software renderer; preferences go to a private folder.
#include <QApplication>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QTemporaryDir xdg;
  qputenv("XDG_CONFIG_HOME", (xdg.path() + "/config").toUtf8());
  qputenv("XDG_CACHE_HOME", (xdg.path() + "/cache").toUtf8());
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
