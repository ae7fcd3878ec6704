#pragma once
// The shell around the one model: the start-up step that decides between
// the first-run window and starting the model, the window registry, the
// window commands, opened ask URLs, the activation policy and the updater.
// The tray, the ask panel, notifications and the hot key are owned by their
// own parts; they meet the shell through the signals and slots below.
//
// The activation policy (accessory while no window is open, regular while
// one is) has no effect on Linux desktops; it is kept as state so that the
// rules about it stay visible and tested.
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/typed_id.h"
#include "Orvane/shell/launch_request.h"
#include "Orvane/shell/updater.h"
#include "Orvane/shell/window_registry.h"
#include "Orvane/user_defaults.h"

class QQmlEngine;
class QQuickWindow;
class QWindow;

namespace orvane {
class AppModel;
class UserDefaults;
}  // namespace orvane

namespace orvane::shell {

class AppDelegate : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool regular READ regular NOTIFY policyChanged)
  Q_PROPERTY(bool updatesAvailable READ updatesAvailable CONSTANT)
  Q_PROPERTY(QString updateNote READ updateNote CONSTANT)

 public:
  enum class Policy { accessory, regular };

  AppDelegate(AppModel& model, UserDefaults& defaults, QQmlEngine& engine, QUrl qmlFolder,
              std::unique_ptr<Updater> updater, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The last start-up step: the model starts when the first run is done,
  // else the welcome window shows and the model waits for its Connect.
  void launch();
  // From a launch that showed the welcome window until its Start. The
  // model starts only from that window meanwhile, and the inbox and the ask
  // panel would start it with their first request: every way to them (a
  // second start, a link, --toggle-ask, the hot key, the tray) brings the
  // welcome window forward instead.
  bool inFirstRun() const { return firstRun_; }
  // Opens the request's URLs in order, then toggles the ask panel when asked.
  void handle(const LaunchRequest& request);

  WindowRegistry& windows() { return *windows_; }
  Updater& updater() { return *updater_; }
  Policy policy() const { return policy_; }
  bool regular() const { return policy_ == Policy::regular; }
  bool updatesAvailable() const { return updater_->available(); }
  QString updateNote() const;

  // Whether the ask panel is on screen; installed by the ask panel's owner.
  std::function<bool()> askPanelVisible;

  void showInbox(std::optional<kelvo::AgentID> focus);

 public Q_SLOTS:
  void showInbox();
  void showSettings();
  void showAbout();
  void showWelcome();
  // The first-run window's completion: remembers it, makes sure the model
  // runs, opens the ask panel and closes the welcome window.
  void completeFirstRun();
  // One opened URL: an ask URL naming an existing folder makes it the folder
  // for new asks and asks for the panel on it; one naming anything else (a
  // missing folder, a file, odd bytes) asks for the panel on no particular
  // folder, as the hot key does; any other URL is logged and ignored.
  void openUrl(const QString& url);
  void toggleAsk();
  // The ask panel on no particular folder (the tray's item).
  void showAsk();
  // The "Check for Updates…" action; nothing without an updater.
  void checkForUpdates();
  // The window commands.
  void hideApplication();
  void quit();
  // The ask panel has closed: back to accessory unless a window is open.
  void askPanelClosed();

 Q_SIGNALS:
  // For the ask panel: show it on `folder` (empty: on no particular folder),
  // or toggle it.
  void askShowRequested(const QString& folder);
  void askToggleRequested();
  void policyChanged();

 private:
  void present(const QString& key);
  // True, with the welcome window brought forward, while the first run
  // holds back `what` (for the log).
  bool heldByFirstRun(const char* what);
  void backToMenuBar(const QWindow* closing);
  void setPolicy(Policy policy);
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool escapeCloses(QQuickWindow* window, QEvent* event);

  AppModel& model_;
  UserDefaults& defaults_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<WindowRegistry> windows_;
  Policy policy_ = Policy::accessory;
  bool firstRun_ = false;
  bool delivering_ = false;  // a key handed to the window's items from the filter
};

}  // namespace orvane::shell
