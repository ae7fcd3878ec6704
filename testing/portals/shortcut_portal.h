#pragma once
// The global shortcuts portal played by testing/portals/global_shortcuts.py
// on a bus the test names (a PrivateBus's address): what the app asked it
// to bind, and a press of the shortcut as the desktop would report it.
// Its lines are read from the event loop, which the app under test needs
// too, so every wait here keeps the loop running.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>

#include "testing/component.h"

namespace kelvo::testing {

class ShortcutPortalStandIn {
 public:
  explicit ShortcutPortalStandIn(const QString& busAddress, const QStringList& options = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      while (process_.canReadLine()) lines_ << QString::fromUtf8(process_.readLine()).trimmed();
    });
    // By its own first line: Debian's python3, which has the GLib bindings.
    process_.start(QString::fromStdString(sourcePath("testing/portals/global_shortcuts.py")), options);
  }
  ~ShortcutPortalStandIn() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished(3000);
  }

  bool ready(int ms = 10000) { return !waitFor("ready", ms).isEmpty(); }
  // The first line starting with `prefix` (waiting up to `ms` for it), or empty.
  QString waitFor(const QString& prefix, int ms = 10000) {
    QString found;
    const bool seen = QTest::qWaitFor(
        [&] {
          for (const QString& line : lines_) {
            if (!line.startsWith(prefix)) continue;
            found = line;
            return true;
          }
          return false;
        },
        ms);
    return seen ? found : QString();
  }
  // Every "bind SESSION ID TRIGGER" line so far, as "ID TRIGGER".
  QStringList bindings() const {
    QStringList out;
    for (const QString& line : lines_) {
      const QStringList parts = line.split(u' ');
      if (parts.size() == 4 && parts[0] == "bind") out << parts[2] + u' ' + parts[3];
    }
    return out;
  }
  int count(const QString& prefix) const {
    int n = 0;
    for (const QString& line : lines_) n += line.startsWith(prefix) ? 1 : 0;
    return n;
  }
  // The user pressing the shortcut `id` as bound; false when the portal
  // did not report it.
  bool activate(const QString& id) {
    const int before = count("activated");
    process_.write(("activate " + id + "\n").toUtf8());
    return QTest::qWaitFor([&] { return count("activated") > before; }, 5000);
  }
  // With --hold: the portal gives the answers it kept back; false when it
  // did not.
  bool answer() {
    const int before = count("answered");
    process_.write("answer\n");
    return QTest::qWaitFor([&] { return count("answered") > before; }, 5000);
  }
  const QStringList& lines() const { return lines_; }

 private:
  QProcess process_;
  QStringList lines_;
};

}  // namespace kelvo::testing
