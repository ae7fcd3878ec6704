/*
 * Plays the notification server for tests: a call to `Notify` arrives as a slot, is kept in
 * `calls` and answered with an id, which a test can hand to `invoke` to signal a click back over
 * the same bus connection.
 */
#pragma once
// A stand-in org.freedesktop.Notifications server for the notifier's tests,
// served on a private bus (testing/private_bus.h): it records each Notify
// and can click a notification.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <vector>

#include "Orvane/tray/notifier.h"

namespace orvane {

// The arguments of one `Notify` call in their order, without the hints, which are dropped.
struct NotifyCall {
  QString app;
  uint replaces;
  QString icon;
  QString summary;
  QString body;
  QStringList actions;
  int timeout;
};

class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  explicit FakeNotifications(QDBusConnection bus) : bus_(std::move(bus)) {}
  QStringList capabilities{"actions", "body"};
  std::vector<NotifyCall> calls;

  void invoke(uint id, const QString& action) {
    QDBusMessage signal = QDBusMessage::createSignal(Notifier::kPath, Notifier::kInterface, "ActionInvoked");
    signal << id << action;
    bus_.send(signal);
  }

 public Q_SLOTS:
  QStringList GetCapabilities() { return capabilities; }
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap&, int timeout) {
    calls.push_back({app, replaces, icon, summary, body, actions, timeout});
    // A replacement keeps the id it names, unchecked; new ids start at 1, since 0 in `replaces`
    // means a new notification.
    return replaces != 0 ? replaces : ++last_;
  }

 private:
  QDBusConnection bus_;
  uint last_ = 0;
};

}  // namespace orvane
