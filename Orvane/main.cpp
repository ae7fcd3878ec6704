// The tray application's entry.
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Orvane");
  QApplication::setOrganizationName("Orvane");
  // A tray application lives on when its last window closes.
  QApplication::setQuitOnLastWindowClosed(false);

  QQmlApplicationEngine engine;
  engine.load(QUrl(QStringLiteral("qrc:/Orvane/Main.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  return QApplication::exec();
}
