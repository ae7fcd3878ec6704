// The tray application's entry. Until the shell arrives it starts the model
// at launch and logs its connection changes.
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

#include "Orvane/app_context.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Orvane");
  QApplication::setOrganizationName("Orvane");
  // A tray application lives on when its last window closes.
  QApplication::setQuitOnLastWindowClosed(false);

  orvane::AppContext context;
  orvane::logConnectionChanges(context.model());

  QQmlApplicationEngine qml;
  qml.load(QUrl(QStringLiteral("qrc:/Orvane/Main.qml")));
  if (qml.rootObjects().isEmpty()) return 1;

  context.model().start();
  return QApplication::exec();
}
