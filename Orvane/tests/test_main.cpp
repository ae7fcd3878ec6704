// The app's GoogleTest binaries run inside a QApplication, on the offscreen
// platform unless a display is there (the gui label's binaries), with Qt
// Quick's software renderer. Settings and caches go to a private folder, so
// a test never writes the user's files. A QML warning fails the test that
// caused it.
#include <QApplication>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

#include "Orvane/tests/support/qml_warnings.h"

namespace {

QtMessageHandler forward = nullptr;
std::atomic<int> expected{0};  // ExpectedQmlWarnings alive

// A warning of the QML engine: a binding's error, a property or type it
// cannot find, a file that does not load; each names the file and line.
bool fromQml(const QMessageLogContext& context, const QString& message) {
  static const QRegularExpression place(QStringLiteral(R"(\.qml:\d+(:\d+)?:? )"));
  const QLatin1String category(context.category ? context.category : "");
  const QLatin1String file(context.file ? context.file : "");
  return category == QLatin1String("qml") || category == QLatin1String("js") || file.endsWith(QLatin1String(".qml")) ||
         message.contains(place);
}

// A view's fault is a failure of the test that showed it, not a line in its log.
void failOnQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if ((type == QtWarningMsg || type == QtCriticalMsg) && expected == 0 && fromQml(context, message))
    ADD_FAILURE() << "QML warning: " << message.toStdString();
  forward(type, context, message);
}

}  // namespace

orvane::testing::ExpectedQmlWarnings::ExpectedQmlWarnings() { ++expected; }
orvane::testing::ExpectedQmlWarnings::~ExpectedQmlWarnings() { --expected; }

int main(int argc, char** argv) {
  const bool display = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
  if (!display && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QTemporaryDir xdg;
  qputenv("XDG_CONFIG_HOME", (xdg.path() + "/config").toUtf8());
  qputenv("XDG_CACHE_HOME", (xdg.path() + "/cache").toUtf8());
  ::testing::InitGoogleTest(&argc, argv);
  forward = qInstallMessageHandler(failOnQmlWarnings);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
