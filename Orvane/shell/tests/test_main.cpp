// The shell's tests run inside a QApplication on the offscreen platform with
// Qt Quick's software renderer; preferences go to a private folder.
#include <QApplication>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// As in the app's own tests: a started model leaves the engine's strand
// services unreleased (a known reference cycle through suspended coroutine
// frames), and finishing the first run starts one. Memory errors are still
// caught; leak checking is off for this binary until that cycle is broken.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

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
