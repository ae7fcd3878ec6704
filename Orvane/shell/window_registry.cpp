/*
 * Creates the application's windows from a fixed table, hands them their controller and
 * properties, and keeps them until destroyAll. present() looks up the key, creates the window if
 * needed and shows it; controllers and properties set earlier are stored by key and applied at
 * creation. Frames are written to the user defaults when a window hides or on saveFrames(), and
 * read back in create().
 */
#include "Orvane/shell/window_registry.h"

#include <QEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include <array>

#include "KelvoCore/log.h"
#include "Orvane/shell/main_screen.h"
#include "Orvane/shell/window_placement.h"
#include "Orvane/user_defaults.h"

namespace orvane::shell {
namespace {

// Entries without a last value get an invalid QSize, which create() reads as no minimum. The table
// has static storage, so pointers to its entries stay valid.
constexpr std::array<WindowInfo, 4> table{{
    {"inbox", "Inbox", {620, 680}, true, "Orvane/Inbox/InboxWindow.qml", {520, 520}},
    {"settings", "Settings", {600, 580}, false, "Orvane/Settings/SettingsWindow.qml"},
    {"welcome", "Welcome", {640, 620}, false, "Orvane/Welcome/WelcomeWindow.qml"},
    {"about", "About Orvane", {460, 320}, false, "Orvane/Settings/AboutWindow.qml"},
}};

std::string frameKey(const WindowInfo& info) { return std::string("Orvane.") + info.key; }

QList<QRect> screenAreas() {
  QList<QRect> areas;
  for (const QScreen* screen : QGuiApplication::screens()) areas.push_back(screen->availableGeometry());
  return areas;
}

// Where a first show is centred: the screen the user works on.
QRect mainArea() {
  const QScreen* screen = mainScreen();
  // With no screen, a nominal area still gives centring something to work with.
  return screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
}

}  // namespace

std::span<const WindowInfo> windowTable() { return table; }

const WindowInfo* windowInfo(const QString& key) {
  for (const WindowInfo& info : table)
    if (key == QLatin1String(info.key)) return &info;
  return nullptr;
}

WindowRegistry::WindowRegistry(QQmlEngine& engine, QUrl qmlFolder, UserDefaults& defaults, QObject* parent)
    : QObject(parent), engine_(engine), folder_(std::move(qmlFolder)), defaults_(defaults) {}

WindowRegistry::~WindowRegistry() { destroyAll(); }

void WindowRegistry::destroyAll() {
  // Out of the map first: a window's last signals find no window left to look at.
  std::map<QString, QQuickWindow*> going;
  // The swap also leaves windows_ empty, so the destructor can call this again after an explicit
  // destroyAll() without deleting a window twice.
  going.swap(windows_);
  for (auto& [key, window] : going) delete window;
}

void WindowRegistry::setController(const QString& key, QObject* controller) {
  controllers_[key] = controller;
  if (QQuickWindow* made = window(key)) made->setProperty("controller", QVariant::fromValue(controller));
}

void WindowRegistry::setWindowProperty(const QString& key, const QString& name, const QVariant& value) {
  // Stored even when the window exists already; create() reads the stored values for a window made
  // later.
  properties_[key][name] = value;
  if (QQuickWindow* made = window(key)) made->setProperty(name.toUtf8().constData(), value);
}

QQuickWindow* WindowRegistry::window(const QString& key) const {
  auto found = windows_.find(key);
  return found == windows_.end() ? nullptr : found->second;
}

QQuickWindow* WindowRegistry::present(const QString& key) {
  const WindowInfo* info = windowInfo(key);
  if (!info) return nullptr;
  QQuickWindow* shown = window(key);
  // A failed load is not remembered, so the next request tries again.
  if (!shown && !(shown = create(*info))) return nullptr;
  shown->show();
  shown->raise();
  shown->requestActivate();
  return shown;
}

QQuickWindow* WindowRegistry::create(const WindowInfo& info) {
  QQmlComponent component(&engine_, folder_.resolved(QUrl(QString::fromLatin1(info.file))));
  auto found = controllers_.find(QString::fromLatin1(info.key));
  // The QPointer is null if the controller has been destroyed since it was set, and the view then
  // gets a null controller.
  QObject* controller = found == controllers_.end() ? nullptr : found->second.data();
  QVariantMap initial = properties_[QString::fromLatin1(info.key)];
  // Inserted last into a copy, so it replaces a stored property named "controller" and leaves
  // properties_ unchanged.
  initial.insert(QStringLiteral("controller"), QVariant::fromValue(controller));
  QObject* made = component.createWithInitialProperties(initial);
  auto* window = qobject_cast<QQuickWindow*>(made);
  if (!window) {
    kelvo::log::error("app", "the " + std::string(info.key) + " window did not load: " +
                                 component.errorString().toStdString());
    // `made` is null when the component failed, which delete accepts, or an object that is not a
    // window and would otherwise leak.
    delete made;
    return nullptr;
  }
  // The registry deletes its windows itself, so the QML engine's garbage collector must not.
  QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
  window->setTitle(QString::fromLatin1(info.title));
  // Equal minimum and maximum sizes are what make the window fixed.
  if (!info.resizable) {
    window->setMinimumSize(info.size);
    window->setMaximumSize(info.size);
  } else if (!info.minimum.isEmpty()) {
    window->setMinimumSize(info.minimum);
  }
  std::optional<QRect> remembered;
  // A missing or unreadable entry leaves `remembered` empty, and the window is centred like a
  // first show.
  if (auto text = defaults_.string(frameKey(info).c_str())) remembered = decodeFrame(QString::fromStdString(*text));
  const QRect frame = placement(remembered, info.size, info.resizable, screenAreas(), mainArea(), info.minimum);
  if (QScreen* screen = QGuiApplication::screenAt(frame.center())) window->setScreen(screen);
  window->setGeometry(frame);

  // The handler below outlives this call; the pointer stays good because `info` is an entry of the
  // static table.
  const WindowInfo* kept = &info;
  window->installEventFilter(this);
  // Closing, hiding and minimising all pass here; the frame is kept for the next show.
  connect(window, &QWindow::visibleChanged, this, [this, kept, window](bool visible) {
    if (!visible) saveFrame(*kept, *window);
  });
  // Registered before the signal, so a receiver can already find the window by key; present()
  // shows it only afterwards.
  windows_[QString::fromLatin1(info.key)] = window;
  Q_EMIT windowCreated(window);
  return window;
}

bool WindowRegistry::eventFilter(QObject* watched, QEvent* event) {
  // Ctrl+W and the window manager's close button both send a close event.
  if (event->type() == QEvent::Close)
    if (auto* window = qobject_cast<QQuickWindow*>(watched)) Q_EMIT windowClosing(window);
  // The event is only observed: returning false lets the window handle its own close.
  return false;
}

void WindowRegistry::close(const QString& key) {
  if (QQuickWindow* made = window(key); made && made->isVisible()) {
    // hide() sends no close event, so eventFilter would not announce this closing.
    Q_EMIT windowClosing(made);
    made->hide();
  }
}

void WindowRegistry::hideAll() {
  for (const WindowInfo& info : table) close(QString::fromLatin1(info.key));
}

bool WindowRegistry::anyVisibleExcept(const QWindow* except) const {
  for (const auto& [key, window] : windows_)
    if (window != except && window->isVisible()) return true;
  return false;
}

// Hidden windows are skipped because their frame was saved when they became invisible.
void WindowRegistry::saveFrames() {
  for (const WindowInfo& info : table)
    if (QQuickWindow* made = window(QString::fromLatin1(info.key)); made && made->isVisible()) saveFrame(info, *made);
}

void WindowRegistry::saveFrame(const WindowInfo& info, const QWindow& window) {
  defaults_.setString(frameKey(info).c_str(), encodeFrame(window.geometry()).toStdString());
}

}  // namespace orvane::shell
