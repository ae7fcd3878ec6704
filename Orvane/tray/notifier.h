#pragma once
// Desktop notifications over org.freedesktop.Notifications: one when an
// agent starts needing the user or finishes a turn, only while the app is
// not active and the user default "notify" is not false.
//  - Title: the agent's title cut at 80 user-perceived characters; body
//    "Needs you" or "Finished", escaped when the server renders body markup
//    (the title is plain text by the protocol).
//  - A newer notification of the same kind for the same agent replaces the
//    older one (replaces_id); the other kind stays beside it.
//  - A click (the "default" action) asks to open the inbox on that agent.
//  - The first post of a run checks the service (GetCapabilities). With no
//    service that first post is dropped and logged; later posts go straight
//    to Notify and fail quietly, as the service may appear later.
//  - Calls go out one at a time, each after the last one's reply, so a
//    replacement always knows the id of what it replaces.
// Main thread; replies arrive through the event loop.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWindow>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "KelvoCore/agent.h"
#include "Orvane/user_defaults.h"

namespace orvane {

class UserDefaults;

class Notifier : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kEnabledKey = kNotifyKey;
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = "org.freedesktop.Notifications";
  static constexpr size_t kTitleLength = 80;

  struct Options {
    // Whether the app is the active one; applicationActive by default.
    std::function<bool()> active;
  };

  // The app is active while Qt says so and its focus window is on screen.
  // Qt 6.4's state alone stays active for good once the focused window is
  // closed (Ctrl+W, the title bar's close): closing drops its native window,
  // the focus window becomes none while the state is left as it was, and no
  // later focus change reaches the app while another program is in front.
  // A hidden or minimised focus window counts as away too.
  static bool applicationActive(Qt::ApplicationState state, const QWindow* focusWindow);

  Notifier(UserDefaults& defaults, QDBusConnection bus, Options options = {}, QObject* parent = nullptr);

  // The user default "notify": true unless it holds false.
  bool enabled() const;
  void post(const kelvo::Agent& agent, bool needsYou);

  // What the server said it can do, once the first check has answered.
  const std::optional<QStringList>& capabilities() const { return capabilities_; }

 Q_SIGNALS:
  // A notification was clicked: show the inbox with this agent focused.
  void openInbox(const QString& agent);

 private Q_SLOTS:
  void actionInvoked(const QDBusMessage& message);
  void closed(const QDBusMessage& message);

 private:
  struct Pending {
    QString agent;
    bool needsYou;
    QString title;
  };
  void pump();
  void check();
  void send(const Pending& notification);

  UserDefaults& defaults_;
  QDBusConnection bus_;
  Options options_;
  bool asked_ = false;
  bool busy_ = false;  // a call is out
  std::deque<Pending> queue_;
  std::optional<QStringList> capabilities_;
  // The server's id of the notification shown for (agent, needs you).
  std::map<std::pair<QString, bool>, uint> shown_;
};

}  // namespace orvane
