#pragma once
// A session bus of the test's own: a dbus-daemon started for it and stopped
// with it, so D-Bus services can be played by the test without a desktop
// and without touching the user's bus. It activates no services, so a
// notification daemon or a portal installed here never answers in place of
// the test's own. Qt only; each `connect` opens a new connection (a service
// and its client need two, as two processes would).
#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

namespace kelvo::testing {

class PrivateBus {
 public:
  PrivateBus() {
    if (!config_.open()) return;
    config_.write(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:tmpdir=/tmp</listen>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n");
    config_.flush();
    daemon_.setProgram("dbus-daemon");
    daemon_.setArguments({"--config-file=" + config_.fileName(), "--nofork", "--nopidfile", "--print-address=1"});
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
  QTemporaryFile config_;
  QProcess daemon_;
  QString address_;
  QStringList names_;
};

}  // namespace kelvo::testing
