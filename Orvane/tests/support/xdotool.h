#pragma once
// Drives the test's X server with xdotool (testing/gui_session.sh provides
// both), or the X server at `display`; what it prints, trimmed, for the
// searches and queries.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace orvane::testing {

inline QString xdotool(const QStringList& args, const QString& display = {}) {
  QProcess p;
  if (!display.isEmpty()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    p.setProcessEnvironment(env);
  }
  p.start("xdotool", args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

}  // namespace orvane::testing
