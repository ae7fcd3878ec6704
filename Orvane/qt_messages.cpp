#include "Orvane/qt_messages.h"

#include <QString>
#include <QtGlobal>

#include "KelvoCore/log.h"

namespace orvane {
namespace {

QtMessageHandler next = nullptr;

void escapeThenForward(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QString shown = QString::fromStdString(kelvo::log::escaped(message.toStdString()));
  if (next) next(type, context, shown);
}

}  // namespace

void escapeQtMessages() {
  // Qt hands back its default handler when none was installed.
  QtMessageHandler previous = qInstallMessageHandler(escapeThenForward);
  if (previous != escapeThenForward) next = previous;
}

}  // namespace orvane
