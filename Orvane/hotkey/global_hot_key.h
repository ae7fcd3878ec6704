#pragma once
// One key combination that works whichever application is in front. On X11
// it is a key grab on the root window, on a connection of its own; the
// double tap of Alt (key code 0xFFFF) comes from XInput2 raw key events and
// keeps Alt+Space grabbed as well. The action always runs on the main thread,
// from the event loop, after the X event that caused it has been handled.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <set>

#include "KelvoCore/settings.h"

namespace orvane {

class X11HotKey;

class GlobalHotKey : public QObject {
  Q_OBJECT
 public:
  enum class Status {
    active,       // the combination is grabbed
    taken,        // another program holds it
    unsupported,  // a stored key code with no key here
    unavailable,  // no X server (Wayland): bind `Orvane --toggle-ask` instead
  };

  GlobalHotKey(const kelvo::HotKey& key, std::function<void()> action, QObject* parent = nullptr);
  ~GlobalHotKey() override;

  // Replaces whatever was registered with `key`; call it whenever the
  // settings' hot key changes.
  void registerKey(const kelvo::HotKey& key);

  Status status() const { return status_; }
  // One sentence for the settings' shortcut row; empty while active.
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
  void setStatus(Status status, const QString& text);
  void setWorking(const QString& shortcut);
  void reportTaken(const QString& shortcut);
  void schedule();

  std::function<void()> action_;
  std::unique_ptr<X11HotKey> x11_;
  Status status_ = Status::unavailable;
  QString statusText_;
  QString working_;
  std::set<QString> reported_;
};

}  // namespace orvane
