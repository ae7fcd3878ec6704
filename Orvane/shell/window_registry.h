#pragma once
// The application's three regular windows, "inbox", "settings" and
// "welcome": each is created from its QML file on first use, kept when it
// is closed (closing only hides it) and shown again, where it was left, on
// the next request. Each window file hosts one content view that takes the
// window's controller, handed over here before the window first shows.
// Frames are remembered in the user defaults (window_placement.h).
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <map>
#include <span>

class QQmlEngine;
class QQuickWindow;
class QWindow;

namespace orvane {
class UserDefaults;
}

namespace orvane::shell {

struct WindowInfo {
  const char* key;
  const char* title;
  QSize size;  // of the content
  bool resizable;
  const char* file;  // the QML file, in its feature's module
  // The least content a resizable window can be made: below it the
  // content's sentences no longer fit. Empty: no limit of its own.
  QSize minimum = {};
};

std::span<const WindowInfo> windowTable();
const WindowInfo* windowInfo(const QString& key);

class WindowRegistry : public QObject {
  Q_OBJECT
 public:
  // `qmlFolder` is where the QML modules sit (ORVANE_QML_ROOT and "/"); each
  // window file is its feature module's.
  WindowRegistry(QQmlEngine& engine, QUrl qmlFolder, UserDefaults& defaults, QObject* parent = nullptr);
  ~WindowRegistry() override;

  // The object the window's content view gets as its `controller`; set it
  // before the window first shows (a later call also reaches a created window).
  void setController(const QString& key, QObject* controller);
  // A further property the window file takes (its `theme`, ...), handed
  // over like the controller.
  void setWindowProperty(const QString& key, const QString& name, const QVariant& value);

  // Creates the window on first use, then shows it and brings it forward.
  // None for an unknown key or a QML file that does not load (logged).
  QQuickWindow* present(const QString& key);
  // None until the first `present`.
  QQuickWindow* window(const QString& key) const;
  // Hides the window; it stays registered.
  void close(const QString& key);
  // Hides every window (the "Hide" command).
  void hideAll();
  // Whether a registered window other than `except` is on screen.
  bool anyVisibleExcept(const QWindow* except) const;
  // Writes the frames of the windows on screen (at quit).
  void saveFrames();
  // Deletes every window, at quit: a view's bindings read its controller,
  // so the windows go while the controllers are still there.
  void destroyAll();

 Q_SIGNALS:
  // A registered window is about to close, still visible.
  void windowClosing(QQuickWindow* window);
  // A window was made: the place to give it the window commands.
  void windowCreated(QQuickWindow* window);

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  QQuickWindow* create(const WindowInfo& info);
  void saveFrame(const WindowInfo& info, const QWindow& window);

  QQmlEngine& engine_;
  QUrl folder_;
  UserDefaults& defaults_;
  std::map<QString, QPointer<QObject>> controllers_;
  std::map<QString, QVariantMap> properties_;
  std::map<QString, QQuickWindow*> windows_;  // owned; deleted with the registry
};

}  // namespace orvane::shell
