#pragma once
// The status item in the desktop's tray: the painted icon, the tool tip and
// the status menu, drawn from the model's mirrored fleet state.
//  - The icon and tool tip follow every change of the state.
//  - While closed, the menu follows each change as it comes
//    (StatusNotifierItem hosts cache the exported layout and may show it
//    without asking again): only the entries a change touched are replaced,
//    so an event costs the same with 5 agents working or 500. Its lines are
//    redone when it opens, and a minute's timer keeps the reset dates
//    current. It never changes while open: a change made then rebuilds it
//    at its next opening or the next change after it has closed, never as
//    it closes (Qt hides a menu before it runs the entry picked), and an
//    entry taken out is freed from the event loop.
//  - A left click opens the same menu; "Stop" sends `stop` through the model.
//  - Without a tray host the app runs on (hot key, URLs, --toggle-ask) and
//    the log says that no tray is available; the icon shows when a host
//    appears later.
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include "Orvane/tray/status_menu.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace orvane {

class AppModel;

class StatusItem : public QObject {
  Q_OBJECT
 public:
  struct Options {
    bool updater = false;             // "Check for Updates…" enabled
    std::function<double()> now;      // wall clock, seconds since 1970
    // Sends `stop` for an agent; through the model by default.
    std::function<void(const kelvo::AgentID&)> stop;
  };

  explicit StatusItem(AppModel& model);
  StatusItem(AppModel& model, Options options, QObject* parent = nullptr);
  ~StatusItem() override;

  bool trayAvailable() const;
  QSystemTrayIcon& trayIcon() { return *tray_; }
  QMenu& menu() { return *menu_; }
  // The items the menu shows (once it has opened again, when the state
  // changed while it was open).
  const std::vector<MenuItem>& items() const { return content_.items(); }

 Q_SIGNALS:
  void askRequested();
  void inboxRequested();
  void settingsRequested();
  void updateCheckRequested();
  void aboutRequested();
  void quitRequested();

 private:
  StatusMenuContext context() const;
  void followState(const kelvo::FleetChange& change);
  void refreshMenu();
  void show(const std::vector<MenuEdit>& edits);
  void showCount();
  void fill(QMenu& menu, QAction* before, const std::vector<MenuItem>& items);
  void run(const MenuItem& item);

  AppModel& model_;
  Options options_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  StatusMenu content_;
  bool stale_ = false;  // the content changed while the menu was open
  int64_t shownCount_ = -1;
  QTimer minute_;
};

}  // namespace orvane
