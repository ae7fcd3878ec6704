#pragma once
// The status item in the desktop's tray: the painted icon, the tool tip and
// the status menu, drawn from the model's mirrored fleet state.
//  - The icon and tool tip follow every change of the state.
//  - The menu is rebuilt when it opens and, while closed, whenever its
//    items change (StatusNotifierItem hosts cache the exported layout and
//    may show it without asking again); a minute's timer keeps the reset
//    dates current. It never changes while open.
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
  // The items the menu shows now.
  const std::vector<MenuItem>& items() const { return items_; }

 Q_SIGNALS:
  void askRequested();
  void inboxRequested();
  void settingsRequested();
  void updateCheckRequested();
  void quitRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void render();
  void refreshMenu();
  void fill(QMenu& menu, const std::vector<MenuItem>& items);
  void run(const MenuItem& item);

  AppModel& model_;
  Options options_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::vector<MenuItem> items_;
  int64_t shownCount_ = -1;
  QTimer minute_;
};

}  // namespace orvane
