#pragma once
// Drives the test's X server with xdotool (testing/gui_session.sh provides
// both), or the X server at `display`; what it prints, trimmed, for the
// searches and queries.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "Orvane/tests/wait.h"
#include "testing/component.h"

// Skips the test, saying why, where there is no X server or no xdotool (a
// failure in CI).
#define ORVANE_REQUIRE_X_KEYS()                                                                                      \
  do {                                                                                                               \
    KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),                                       \
                            "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh"); \
    KELVO_REQUIRE_COMPONENT("xdotool", QProcess::execute("xdotool", {"version"}) == 0,                               \
                            "scripts/setup.sh installs it");                                                         \
  } while (false)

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

// The same, while the test's windows go on drawing (the event loop runs
// until xdotool ends), as keys reach a window a person types in; whether it
// succeeded.
inline bool xdotoolWhileDrawing(const QStringList& args, int limitMs = 10000) {
  QProcess run;
  run.start("xdotool", args);
  return orvane::waitUntil([&] { return run.state() == QProcess::NotRunning; }, limitMs) &&
         run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
}

// Whether the X server's keyboard focus reaches the window named `title`
// within `limitMs`.
inline bool keyboardOn(const QString& title, int limitMs = 5000) {
  return orvane::waitUntil([&] { return xdotool({"getwindowfocus", "getwindowname"}) == title; }, limitMs);
}

}  // namespace orvane::testing
