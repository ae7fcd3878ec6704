// The tray application's entry. The command line is read before Qt starts,
// so --help and --version need no display, and the window system is chosen
// (its server asked) before Qt would abort on a missing one; a start
// without one, `--toggle-ask` included, says what is missing and exits 1. A start while another Orvane runs
// on the same data root hands its request (ask URLs, --toggle-ask, or
// showing the inbox) to that one over the session bus and exits; during
// the first run that one brings its welcome window forward instead. The
// first start builds the model and the shell, then either starts the model
// or shows the welcome window.
#include <QApplication>
#include <QDBusConnection>
#include <QQmlApplicationEngine>
#include <QUrl>

#include <cstdio>

#include "KelvoCore/environment.h"
#include "KelvoCore/heap_reserve.h"
#include "KelvoCore/log.h"
#include "KelvoCore/paths.h"
#include "Orvane/app_context.h"
#include "Orvane/ask/ask_panel_controller.h"
#include "Orvane/ask/front_probe.h"
#include "Orvane/dictation/dictation.h"
#include "Orvane/hotkey/global_hot_key.h"
#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/qt_messages.h"
#include "Orvane/settings/about_controller.h"
#include "Orvane/settings/settings_controller.h"
#include "Orvane/shell/app_delegate.h"
#include "Orvane/shell/app_icon.h"
#include "Orvane/shell/launch_request.h"
#include "Orvane/shell/platform_choice.h"
#include "Orvane/shell/quit_signals.h"
#include "Orvane/shell/scene_graph.h"
#include "Orvane/shell/single_instance.h"
#include "Orvane/shell/unregister_option.h"
#include "Orvane/shell/url_guard.h"
#include "Orvane/strip/hud_controller.h"
#include "Orvane/theme/system_appearance.h"
#include "Orvane/theme/theme.h"
#include "Orvane/tray/notifier.h"
#include "Orvane/tray/status_item.h"
#include "Orvane/welcome/night_still.h"
#include "Orvane/welcome/still_credit.h"
#include "Orvane/welcome/welcome_controller.h"

int main(int argc, char** argv) {
  // Before any thread: a large block freed goes back to the system.
  kelvo::useAppHeap();
  using orvane::shell::CommandLine;
  const CommandLine line = orvane::shell::readCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (line.invocation) {
    case CommandLine::Invocation::help: std::fputs(orvane::shell::usage().c_str(), stdout); return 0;
    case CommandLine::Invocation::version: std::fputs(orvane::shell::versionLine().c_str(), stdout); return 0;
    case CommandLine::Invocation::mistake:
      std::fprintf(stderr, "Orvane: %s\n%s", line.mistake.c_str(), orvane::shell::usage().c_str());
      return 2;
    case CommandLine::Invocation::unregister: return *orvane::shell::runUnregisterOption(argc, argv);
    case CommandLine::Invocation::app: break;
  }
  const orvane::shell::PlatformChoice platform = orvane::shell::chooseStartPlatform();
  if (!platform.error.empty()) {
    std::fprintf(stderr, "Orvane: %s\n", platform.error.c_str());
    return 1;
  }
  // Qt reads its own options only: the choice goes to Qt as one, not as an
  // environment variable that the daemon and the agents' tools would inherit.
  std::string platformOption = "-platform", platformName = platform.platform;
  std::vector<char*> qtArgs{argv[0]};
  if (!platformName.empty()) qtArgs.insert(qtArgs.end(), {platformOption.data(), platformName.data()});
  int qtArgc = int(qtArgs.size());
  qtArgs.push_back(nullptr);

  orvane::escapeQtMessages();
  QApplication app(qtArgc, qtArgs.data());
  // Qt holds its own connection now: the start's X probe can leave
  // without the X server seeing its last client go.
  orvane::shell::releaseDisplayProbe();
  if (!platform.note.empty()) kelvo::log::info("app", platform.note);
  QApplication::setApplicationName("Orvane");
  QApplication::setOrganizationName("Orvane");
  QApplication::setDesktopFileName("com.marlet.orvane");
  QApplication::setWindowIcon(orvane::shell::appIcon());
  // A tray application lives on when its last window closes.
  QApplication::setQuitOnLastWindowClosed(false);

  using namespace orvane;
  const shell::LaunchRequest& request = line.request;
  const kelvo::Paths paths = kelvo::Paths::current(kelvo::processEnvironment());
  shell::InstanceServer instance(shell::busName(QString::fromStdString(paths.root.string())));
  if (instance.claim() == shell::InstanceServer::Claim::taken) return instance.forward(request) ? 0 : 1;
  // Taken from here on; a signal before the event loop runs waits in its pipe.
  shell::QuitSignals quitSignals;

  // Before the first window: a window's first frame must not wait seconds.
  shell::chooseSceneGraph();
  AppContext context([](const kelvo::Paths& p, double now) { return FrontProbe::begin(p, now); });
  logConnectionChanges(context.model());

  QQmlApplicationEngine qml;
  shell::allowLocalUrlsOnly(qml);
  qml.load(QUrl(QStringLiteral(ORVANE_QML_ROOT "/Orvane/Shell/Main.qml")));
  if (qml.rootObjects().isEmpty()) return 1;

  // Each window draws with a theme of its own, so a window forced dark and
  // one following a light desktop resolve their tokens apart. The first run
  // is always a night screen; the inbox's view darkens its theme while the
  // inbox is empty, over the backdrop of one of these stills. Made before
  // the shell, so they outlive its windows.
  Theme inboxTheme, settingsTheme, welcomeTheme, askTheme, stripTheme, aboutTheme;
  welcomeTheme.setForcedDark(true);
  const StillLibrary stills;
  NightStill spire(Still::spire, context.clock(), stills), field(Still::field, context.clock(), stills);
  StillCredit spireCredit(Still::spire, stills), fieldCredit(Still::field, stills);
  // The stills follow the desktop's reduced motion and increased contrast.
  SystemAppearance& desktop = SystemAppearance::shared();
  auto followDesktop = [&desktop, &spire, &field] {
    for (NightStill* still : {&spire, &field}) {
      still->setReduceMotion(desktop.reduceMotion());
      still->setIncreasedContrast(desktop.increasedContrast());
    }
  };
  followDesktop();
  QObject::connect(&desktop, &SystemAppearance::accessibilityChanged, &spire, followDesktop);
  AboutController about(stills);

  shell::AppDelegate delegate(context.model(), context.defaults(), qml, QUrl(QStringLiteral(ORVANE_QML_ROOT "/")),
                              std::make_unique<shell::NullUpdater>());
  // The first run: its view connects and lists the agent tools; its Start
  // finishes the first run through the shell (panel opened, window closed).
  WelcomeController welcome(context.model(), context.clock(), context.defaults());
  QObject::connect(&welcome, &WelcomeController::closeRequested, &delegate, &shell::AppDelegate::completeFirstRun);
  delegate.windows().setController(QStringLiteral("welcome"), &welcome);

  // The global hot key toggles the ask panel, as `--toggle-ask` does, and
  // follows the shortcut setting; on Wayland the desktop's shortcut portal
  // holds it where there is one. A refused grab is said once as a notice.
  AppModel& model = context.model();
  GlobalHotKey hotKey(model.state().settings.hotKey, [&delegate] { delegate.toggleAsk(); });
  kelvo::HotKey registeredKey = model.state().settings.hotKey;
  QObject::connect(&model, &AppModel::stateChanged, &hotKey, [&] {
    const kelvo::HotKey& wanted = model.state().settings.hotKey;
    if (wanted == registeredKey) return;
    registeredKey = wanted;
    hotKey.registerKey(wanted);
  });
  // Refused at launch, it is said once the helper has connected (the
  // connection clears the notice); the General tab keeps saying it.
  QObject::connect(&hotKey, &GlobalHotKey::taken, &model, [&model, &hotKey](const QString&) {
    if (hotKey.status() == GlobalHotKey::Status::taken) model.postNotice(hotKey.statusText().toStdString());
  });

  SettingsController settings(SettingsController::Services{
      .model = &model,
      .defaults = &context.defaults(),
      .checkForUpdates = {},  // no updater in this build
      .hotKey = &hotKey,
      .showAbout = [&delegate] { delegate.showAbout(); },
  });
  delegate.windows().setController(QStringLiteral("settings"), &settings);

  InboxController inbox(model, context.clock());
  // The empty inbox names what really opens the ask panel.
  inbox.setWorkingShortcut(hotKey.workingShortcut());
  QObject::connect(&hotKey, &GlobalHotKey::statusChanged, &inbox,
                   [&inbox, &hotKey] { inbox.setWorkingShortcut(hotKey.workingShortcut()); });
  delegate.windows().setController(QStringLiteral("inbox"), &inbox);
  delegate.windows().setController(QStringLiteral("about"), &about);

  const std::pair<const char*, Theme*> themes[] = {
      {"inbox", &inboxTheme}, {"settings", &settingsTheme}, {"welcome", &welcomeTheme}, {"about", &aboutTheme}};
  for (const auto& [key, theme] : themes)
    delegate.windows().setWindowProperty(QString::fromLatin1(key), QStringLiteral("theme"),
                                         QVariant::fromValue<QObject*>(theme));
  auto backdrop = [](NightStill& still, StillCredit& credit) {
    return QVariantMap{{"backdrop", QVariant::fromValue<QObject*>(&still)},
                       {"credit", QVariant::fromValue<QObject*>(&credit)}};
  };
  delegate.windows().setWindowProperty(
      QStringLiteral("inbox"), QStringLiteral("stills"),
      QVariantMap{{"spire", backdrop(spire, spireCredit)}, {"field", backdrop(field, fieldCredit)}});

  // The ask panel, with the app's one recogniser (loading it takes a second
  // or two, so it is made once), on the shell's engine so its URL guard holds.
  Dictation dictation;
  AskPanelController::Options panelOptions;
  panelOptions.engine = &qml;
  panelOptions.dictation = &dictation;
  panelOptions.theme = &askTheme;
  AskPanelController panel(model, context.clock(), std::move(panelOptions));
  QObject::connect(&delegate, &shell::AppDelegate::askToggleRequested, &panel, &AskPanelController::requestToggle);
  QObject::connect(&delegate, &shell::AppDelegate::askShowRequested, &panel,
                   [&panel](const QString& folder) { panel.show(folder); });
  QObject::connect(&panel, &AskPanelController::closed, &delegate, &shell::AppDelegate::askPanelClosed);
  QObject::connect(&panel, &AskPanelController::settingsRequested, &delegate, &shell::AppDelegate::showSettings);
  delegate.askPanelVisible = [&panel] { return panel.isVisible(); };

  // The status item and the desktop's notifications.
  StatusItem::Options trayOptions;
  trayOptions.updater = delegate.updatesAvailable();
  StatusItem status(model, std::move(trayOptions));
  QObject::connect(&status, &StatusItem::askRequested, &delegate, &shell::AppDelegate::showAsk);
  QObject::connect(&status, &StatusItem::inboxRequested, &delegate, qOverload<>(&shell::AppDelegate::showInbox));
  QObject::connect(&status, &StatusItem::settingsRequested, &delegate, &shell::AppDelegate::showSettings);
  QObject::connect(&status, &StatusItem::updateCheckRequested, &delegate, &shell::AppDelegate::checkForUpdates);
  QObject::connect(&status, &StatusItem::aboutRequested, &delegate, &shell::AppDelegate::showAbout);
  QObject::connect(&status, &StatusItem::quitRequested, &delegate, &shell::AppDelegate::quit);
  QObject::connect(&quitSignals, &shell::QuitSignals::quitRequested, &delegate, &shell::AppDelegate::quit);
  Notifier notifier(context.defaults(), QDBusConnection::sessionBus());
  model.onAttention = [&notifier](const kelvo::Agent& agent, bool needsYou) { notifier.post(agent, needsYou); };
  QObject::connect(&notifier, &Notifier::openInbox, &delegate, [&delegate](const QString& agent) {
    delegate.showInbox(kelvo::AgentID(agent.toStdString()));
  });

  // The heads-up strip follows the fleet; a click opens the inbox on its agent.
  HUDController hud;
  hud.setTheme(&stripTheme);
  QObject::connect(&model, &AppModel::stateChanged, &hud,
                   [&](const kelvo::FleetChange& change) { hud.follow(model.state(), change); });
  QObject::connect(&hud, &HUDController::clicked, &delegate, [&delegate](const QString& agent) {
    if (agent.isEmpty())
      delegate.showInbox();
    else
      delegate.showInbox(kelvo::AgentID(agent.toStdString()));
  });
  QObject::connect(&instance, &shell::InstanceServer::urlOpened, &delegate, &shell::AppDelegate::openUrl);
  QObject::connect(&instance, &shell::InstanceServer::askToggled, &delegate, [&delegate] {
    delegate.handle(shell::LaunchRequest{.toggleAsk = true, .urls = {}, .unknown = {}});
  });
  QObject::connect(&instance, &shell::InstanceServer::inboxShown, &delegate,
                   qOverload<>(&shell::AppDelegate::showInbox));

  delegate.launch();
  delegate.handle(request);
  const int code = QApplication::exec();
  // The windows go before the controllers their views bind to.
  delegate.windows().destroyAll();
  // What is declared after the model and the delegate goes first.
  model.onAttention = nullptr;
  delegate.askPanelVisible = nullptr;
  return code;
}
