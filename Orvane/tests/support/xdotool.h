#pragma once
// Drives the test's X server with xdotool (testing/gui_session.sh provides
// both); what it prints, trimmed, for the searches and queries.
#include <QProcess>
#include <QString>
#include <QStringList>

namespace orvane::testing {

inline QString xdotool(const QStringList& args) {
  QProcess p;
  p.start("xdotool", args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

}  // namespace orvane::testing
