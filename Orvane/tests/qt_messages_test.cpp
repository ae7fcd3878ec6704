// Qt's own messages pass the same escaping as the app's log lines.
#include "Orvane/qt_messages.h"

#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

namespace orvane {
namespace {

QStringList received;

TEST(QtMessages, AreEscapedBeforeTheHandlerInPlaceSeesThem) {
  const QtMessageHandler original = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& message) { received << message; });
  escapeQtMessages();
  qWarning("%s", "file:///tmp/x\ncom.marlet.orvane [app] FORGED \x1b[31m");
  qInstallMessageHandler(original);
  EXPECT_EQ(received, QStringList{"file:///tmp/x\\ncom.marlet.orvane [app] FORGED \\x1b[31m"});
}

}  // namespace
}  // namespace orvane
