#pragma once
// A session bus of the test's own: a dbus-daemon started for it and stopped
// with it, so D-Bus services can be played by the test without a desktop
// and without touching the user's bus. Qt only; each `connect` opens a new
// connection (a service and its client need two, as two processes would).
#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kelvo::testing {

class PrivateBus {
 public:
  PrivateBus() {
    daemon_.setProgram("dbus-daemon");
    daemon_.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
    daemon_.start();
    if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) return;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool running() const { return !address_.isEmpty(); }
  const QString& address() const { return address_; }

  QDBusConnection connect() {
    const QString name = QStringLiteral("private-bus-%1").arg(names_.size());
    names_ << name;
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  QProcess daemon_;
  QString address_;
  QStringList names_;
};

}  // namespace kelvo::testing
