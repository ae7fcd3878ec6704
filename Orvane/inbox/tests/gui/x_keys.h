#pragma once
// Keys typed on the gui label's X server, as a person types them: xdotool,
// run while the window goes on drawing.
#include <QProcess>
#include <QStringList>

#include "Orvane/tests/wait.h"
#include "testing/component.h"

// Skips the test, saying why, where there is no X server or no xdotool.
#define ORVANE_REQUIRE_X_KEYS()                                                                        \
  do {                                                                                                 \
    KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),                         \
                            "DISPLAY is not set; run the gui label inside testing/gui_session.sh");    \
    KELVO_REQUIRE_COMPONENT("xdotool", QProcess::execute("xdotool", {"version"}) == 0,                \
                            "apt-get install xdotool");                                                \
  } while (false)

namespace orvane::inbox_testing {

inline bool xdotool(const QStringList& args, int limitMs = 10000) {
  QProcess run;
  run.start("xdotool", args);
  return orvane::waitUntil([&] { return run.state() == QProcess::NotRunning; }, limitMs) &&
         run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
}

}  // namespace orvane::inbox_testing
