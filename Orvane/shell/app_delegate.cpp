/*
 * Turns key presses, opened URLs, launch requests and the tray's commands into windows, model
 * calls or signals for the ask panel. Ways to the inbox and the ask panel pass heldByFirstRun
 * first, which shows the welcome window instead while firstRun_ is set. Windows open through
 * present, which makes the policy regular; a closing window or ask panel goes through
 * backToMenuBar, which returns it to accessory once nothing else is visible. Keys arrive through
 * an event filter put on each window the registry announces.
 */
#include "Orvane/shell/app_delegate.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickWindow>

#include "KelvoCore/log.h"
#include "Orvane/app_model.h"
#include "Orvane/user_defaults.h"

namespace orvane::shell {
namespace {

enum class Command { none, settings, hide, quit, close, minimize, escape };

// The main menu's key equivalents, with Ctrl where a Mac has Command.
Command commandOf(const QKeyEvent& key) {
  // The keypad flag is dropped so that a key on the numeric pad matches too. The other modifiers
  // must match exactly: Ctrl+Q quits, while Ctrl+Shift+Q is left to the window.
  const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
  if (modifiers == Qt::NoModifier && key.key() == Qt::Key_Escape) return Command::escape;
  if (modifiers != Qt::ControlModifier) return Command::none;
  switch (key.key()) {
    case Qt::Key_Comma: return Command::settings;
    case Qt::Key_H: return Command::hide;
    case Qt::Key_Q: return Command::quit;
    case Qt::Key_W: return Command::close;
    case Qt::Key_M: return Command::minimize;
    default: return Command::none;
  }
}

}  // namespace

// `updater` must not be null: it is used here and later without a check, and one that cannot
// update says so through available().
AppDelegate::AppDelegate(AppModel& model, UserDefaults& defaults, QQmlEngine& engine, QUrl qmlFolder,
                         std::unique_ptr<Updater> updater, QObject* parent)
    : QObject(parent),
      model_(model),
      defaults_(defaults),
      updater_(std::move(updater)),
      windows_(std::make_unique<WindowRegistry>(engine, std::move(qmlFolder), defaults)) {
  // Connected before the shell presents its first window; a window created without the filter
  // would have none of the shortcuts and no closing on Escape.
  connect(windows_.get(), &WindowRegistry::windowCreated, this,
          [this](QQuickWindow* window) { window->installEventFilter(this); });
  connect(windows_.get(), &WindowRegistry::windowClosing, this,
          [this](QQuickWindow* window) { backToMenuBar(window); });
  if (QCoreApplication* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { windows_->saveFrames(); });
  // Availability is read once, here. The setting is passed on at each stateChanged, changed or
  // not, so setAutomaticChecks has to bear repeated calls with the same value.
  if (updater_->available()) {
    connect(&model_, &AppModel::stateChanged, this,
            [this] { updater_->setAutomaticChecks(model_.state().settings.checkForUpdates); });
  }
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::launch() {
  if (defaults_.flag(kOnboardedKey, false)) {
    model_.start();
    return;
  }
  // Set only here and cleared only in completeFirstRun, so closing the welcome window does not
  // lift the hold.
  firstRun_ = true;
  showWelcome();
}

void AppDelegate::handle(const LaunchRequest& request) {
  for (const std::string& option : request.unknown) kelvo::log::info("app", "ignored an unknown option: " + option);
  for (const std::string& url : request.urls) openUrl(QString::fromStdString(url));
  if (request.toggleAsk) {
    kelvo::log::info("app", "toggling the ask panel (--toggle-ask)");
    toggleAsk();
  }
}

QString AppDelegate::updateNote() const { return QString::fromStdString(updater_->note()); }

void AppDelegate::showInbox(std::optional<kelvo::AgentID> focus) {
  if (heldByFirstRun("the inbox")) return;
  // Set only past the first-run check. Without an agent the model keeps the focus it had.
  if (focus) model_.setFocus(std::move(focus));
  present(QStringLiteral("inbox"));
}

void AppDelegate::showInbox() { showInbox(std::nullopt); }
void AppDelegate::showSettings() { present(QStringLiteral("settings")); }
void AppDelegate::showWelcome() { present(QStringLiteral("welcome")); }
void AppDelegate::showAbout() { present(QStringLiteral("about")); }

void AppDelegate::completeFirstRun() {
  firstRun_ = false;
  defaults_.setFlag(kOnboardedKey, true);
  // The first-run view has started it already; a finished first run never
  // leaves the app without its daemon.
  model_.start();
  // Asked for before the welcome window closes: a panel that shows itself while handling the
  // signal is already visible when the close reaches backToMenuBar, and the policy stays regular.
  Q_EMIT askShowRequested(QString());
  windows_->close(QStringLiteral("welcome"));
}

void AppDelegate::openUrl(const QString& url) {
  AskTarget target = askTarget(url.toStdString());
  if (!target.ask) {
    kelvo::log::info("app", "ignored an opened URL: " + target.note);
    return;
  }
  if (target.folder) {
    kelvo::log::info("app", "ask URL: the ask panel on " + kelvo::log::abbreviateHome(*target.folder));
    // The folder is kept during the first run too; only the panel waits.
    model_.setWorkspace(*target.folder);
    model_.setFront(std::nullopt);
  } else {
    kelvo::log::info(
        "app", "ask URL without a folder (" + target.note + "): the ask panel on what the front-most window works on");
  }
  if (heldByFirstRun("the ask panel")) return;
  Q_EMIT askShowRequested(target.folder ? QString::fromStdString(*target.folder) : QString());
}

void AppDelegate::toggleAsk() {
  if (heldByFirstRun("the ask panel")) return;
  Q_EMIT askToggleRequested();
}

void AppDelegate::showAsk() {
  if (heldByFirstRun("the ask panel")) return;
  Q_EMIT askShowRequested(QString());
}

void AppDelegate::checkForUpdates() {
  if (updater_->available()) updater_->checkNow();
}

void AppDelegate::hideApplication() { windows_->hideAll(); }

void AppDelegate::quit() { QCoreApplication::quit(); }

// No window is closing here, so each visible one counts.
void AppDelegate::askPanelClosed() { backToMenuBar(nullptr); }

void AppDelegate::present(const QString& key) {
  setPolicy(Policy::regular);
  windows_->present(key);
}

// A caller must return at once on true, since the welcome window has already taken the place of
// what was asked for.
bool AppDelegate::heldByFirstRun(const char* what) {
  if (!firstRun_) return false;
  kelvo::log::info("app", std::string("the first run is not done: the welcome window instead of ") + what);
  showWelcome();
  return true;
}

// `closing` is left out of the count because it may still be visible while its close is being
// announced. Until askPanelVisible is installed, the panel counts as hidden.
void AppDelegate::backToMenuBar(const QWindow* closing) {
  if (askPanelVisible && askPanelVisible()) return;
  if (windows_->anyVisibleExcept(closing)) return;
  setPolicy(Policy::accessory);
}

void AppDelegate::setPolicy(Policy policy) {
  // Opening a second window while the policy is regular therefore emits no policyChanged.
  if (policy_ == policy) return;
  policy_ = policy;
  Q_EMIT policyChanged();
}

// Escape closes a secondary window, as a dialog's does, when nothing in it
// takes the key first (a field it leaves, an answer it takes back): the key
// goes to the window's items, and only a key they leave closes it. The
// first-run window stays: closing it would leave the app without a start.
bool AppDelegate::escapeCloses(QQuickWindow* window, QEvent* event) {
  if (window == windows_->window(QStringLiteral("welcome"))) return false;
  // A key event starts out accepted, so without this a key that no item touched would look taken
  // and the window would stay open.
  event->ignore();
  // sendEvent runs this object's filter on the window again; without the flag Escape would come
  // back here without end.
  delivering_ = true;
  QCoreApplication::sendEvent(window, event);
  delivering_ = false;
  if (!event->isAccepted()) window->close();
  return true;
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || delivering_) return false;
  auto* window = qobject_cast<QQuickWindow*>(watched);
  if (!window) return false;
  switch (commandOf(*static_cast<QKeyEvent*>(event))) {
    case Command::none: return false;
    case Command::escape: return escapeCloses(window, event);
    case Command::settings: showSettings(); break;
    case Command::hide: hideApplication(); break;
    case Command::quit: quit(); break;
    case Command::close: window->close(); break;
    case Command::minimize: window->showMinimized(); break;
  }
  // The key stops here, before the window's items see it: Ctrl+H hides the app even while a text
  // field has the focus.
  return true;
}

}  // namespace orvane::shell
