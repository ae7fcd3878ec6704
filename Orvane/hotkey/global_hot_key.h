#pragma once
// One key combination that works whichever application is in front. On X11
// it is a key grab on the root window, on a connection of its own; the
// double tap of Alt (key code 0xFFFF) comes from XInput2 raw key events and
// keeps Alt+Space grabbed as well. In a Wayland session a grab on Xwayland
// reaches X11 windows only, so there the desktop's global shortcuts portal
// holds the combination where it offers one (the double tap binds
// Alt+Space); without a portal the status says to bind
// `Orvane --toggle-ask` in the desktop's keyboard settings. Without an X
// server, until the portal answers (a desktop may first ask the user which
// keys to use), the status says it is asking, not that no shortcut can be
// held. The action always runs on the main thread, from the event loop,
// after the event that caused it has been handled.
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <set>

#include "KelvoCore/settings.h"
#include "Orvane/hotkey/desktop_session.h"

namespace orvane {

class ShortcutPortal;
class X11HotKey;

class GlobalHotKey : public QObject {
  Q_OBJECT
 public:
  enum class Status {
    active,       // the combination is grabbed on X11
    taken,        // another program holds it
    unsupported,  // a stored key code with no key here
    unavailable,  // no X server and no portal: bind `Orvane --toggle-ask` instead
    x11Only,      // grabbed on Xwayland: only while an X11 window is in front
    portal,       // the desktop's global shortcuts portal holds it
    pending,      // no X server; the portal has been asked and has not answered yet
  };

  // In this process's session, asking the portal on the session bus.
  GlobalHotKey(const kelvo::HotKey& key, std::function<void()> action, QObject* parent = nullptr);
  // In `session`, asking the portal on `bus` when the session is Wayland's.
  GlobalHotKey(const kelvo::HotKey& key, std::function<void()> action, DesktopSession session,
               const QDBusConnection& bus, QObject* parent = nullptr);
  ~GlobalHotKey() override;

  // Replaces whatever was registered with `key`; call it whenever the
  // settings' hot key changes.
  void registerKey(const kelvo::HotKey& key);

  Status status() const { return status_; }
  // One sentence for the settings' shortcut row: how the shortcut is held
  // and where it works; empty while a grab on plain X11 holds it.
  QString statusText() const { return statusText_; }
  // What the user can press now to run the action ("Alt+Space", "Alt Alt"):
  // the double tap works even when Alt+Space is taken, and Alt+Space alone
  // when the server has no XInput. Empty when nothing works.
  QString workingShortcut() const { return working_; }

 Q_SIGNALS:
  // The combination (or the double tap) was pressed; the action has run.
  void activated();
  // Another program holds `shortcut` (its display text, "Alt+Space"). Sent
  // once per combination for the life of this object, from the event loop,
  // so a refusal at construction reaches connections made after it.
  void taken(const QString& shortcut);
  void statusChanged();

 private:
  friend class X11HotKey;
  // What the X11 side reports; the status shown also weighs the session
  // and the portal.
  void setStatus(Status status, const QString& text);
  void setWorking(const QString& shortcut);
  void reportTaken(const QString& shortcut);
  void schedule();
  void refresh();
  // What the portal is asked to hold for the key.
  const kelvo::HotKey& portalKey() const;

  std::function<void()> action_;
  DesktopSession session_;
  kelvo::HotKey key_;
  std::unique_ptr<X11HotKey> x11_;
  std::unique_ptr<ShortcutPortal> portal_;
  Status x11Status_ = Status::unavailable;
  QString x11Text_;
  QString x11Working_;
  QString portalTrigger_;  // what the portal says to press; empty while it holds nothing
  bool portalAsked_ = false;  // a binding awaits the portal's answer (it may ask the user first)
  Status status_ = Status::unavailable;
  QString statusText_;
  QString working_;
  std::set<QString> reported_;
};

}  // namespace orvane
