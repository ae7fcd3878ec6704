#pragma once
// Keys typed on the gui label's X server, as a person types them: xdotool,
// run while the window goes on drawing. ORVANE_REQUIRE_X_KEYS() comes with it.
#include <QProcess>
#include <QStringList>

#include "Orvane/tests/support/xdotool.h"
#include "Orvane/tests/wait.h"

namespace orvane::inbox_testing {

inline bool xdotool(const QStringList& args, int limitMs = 10000) {
  QProcess run;
  run.start("xdotool", args);
  return orvane::waitUntil([&] { return run.state() == QProcess::NotRunning; }, limitMs) &&
         run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
}

}  // namespace orvane::inbox_testing
