// The tray application's entry. A start while another Orvane runs on the
// same data root hands its request (ask URLs, --toggle-ask, or showing the
// inbox) to that one over the session bus and exits. The first start builds
// the model and the shell, then either starts the model or shows the
// welcome window.
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

#include "KelvoCore/environment.h"
#include "KelvoCore/paths.h"
#include "Orvane/app_context.h"
#include "Orvane/shell/app_delegate.h"
#include "Orvane/shell/launch_request.h"
#include "Orvane/shell/single_instance.h"
#include "Orvane/shell/url_guard.h"

namespace {

std::vector<std::string> argumentsOf(const QApplication& app) {
  std::vector<std::string> out;
  const QStringList all = app.arguments();
  for (qsizetype i = 1; i < all.size(); ++i) out.push_back(all[i].toStdString());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Orvane");
  QApplication::setOrganizationName("Orvane");
  QApplication::setDesktopFileName("com.marlet.orvane");
  // A tray application lives on when its last window closes.
  QApplication::setQuitOnLastWindowClosed(false);

  using namespace orvane;
  const shell::LaunchRequest request = shell::parseArguments(argumentsOf(app));
  const kelvo::Paths paths = kelvo::Paths::current(kelvo::processEnvironment());
  shell::InstanceServer instance(shell::busName(QString::fromStdString(paths.root.string())));
  if (instance.claim() == shell::InstanceServer::Claim::taken) return instance.forward(request) ? 0 : 1;

  AppContext context;
  logConnectionChanges(context.model());

  QQmlApplicationEngine qml;
  shell::allowLocalUrlsOnly(qml);
  qml.load(QUrl(QStringLiteral("qrc:/Orvane/Main.qml")));
  if (qml.rootObjects().isEmpty()) return 1;

  shell::AppDelegate delegate(context.model(), context.defaults(), qml, QUrl(QStringLiteral("qrc:/Orvane/")),
                              std::make_unique<shell::NullUpdater>());
  // Until the first-run view arrives, its window finishes through the shell.
  delegate.windows().setController(QStringLiteral("welcome"), &delegate);
  QObject::connect(&instance, &shell::InstanceServer::urlOpened, &delegate, &shell::AppDelegate::openUrl);
  QObject::connect(&instance, &shell::InstanceServer::askToggled, &delegate, [&delegate] {
    delegate.handle(shell::LaunchRequest{.toggleAsk = true, .urls = {}, .unknown = {}});
  });
  QObject::connect(&instance, &shell::InstanceServer::inboxShown, &delegate,
                   qOverload<>(&shell::AppDelegate::showInbox));

  delegate.launch();
  delegate.handle(request);
  return QApplication::exec();
}
