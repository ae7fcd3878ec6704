/*
 * Runs the built application as a child process with `--unregister` and checks its exit status,
 * its output, the unit file and the systemctl calls. A temporary folder per case holds the config
 * and data, so the user's own unit file is not touched. A shell script put first on PATH logs its
 * arguments to a file that the test reads back.
 */
#include "Orvane/shell/unregister_option.h"

#include <QProcess>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace orvane::shell {
namespace {

namespace fs = std::filesystem;
const std::string kUnit = "com.marlet.orvane.daemon.service";

// The user's own command, as typed in a terminal with no display: a
// stand-in systemctl on PATH records its calls and says a manager runs.
TEST(UnregisterOption, OrvaneTakesTheHelpersLoginServiceBackWithoutADisplay) {
  struct Case {
    const char* name;
    QStringList arguments;
    bool registered;
    int exitCode;
    const char* said;  // a part of what it prints
    const char* calls;
  };
  // Empty `calls` means systemctl must not run: there is no unit to disable, or the arguments are
  // refused first.
  const Case cases[] = {
      {"registered",
       {"--unregister"},
       true,
       0,
       "no longer starts at login",
       "is-system-running\ndisable --now "
       "com.marlet.orvane.daemon.service\ndaemon-reload\n"
       "reset-failed com.marlet.orvane.daemon.service\n"},
      {"nothing registered", {"--unregister"}, false, 0, "nothing to remove", ""},
      {"with more arguments", {"--unregister", "--toggle-ask"}, true, 2, "takes no other arguments", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo::testing::TempDir dir;
    const fs::path units = dir / "config/systemd/user";
    if (c.registered) {
      dir.write("config/systemd/user/" + kUnit, "[Service]\nExecStart=/gone/kelvod\n");
      fs::create_directories(units / "default.target.wants");
      fs::create_symlink(units / kUnit, units / "default.target.wants" / kUnit);
    }
    // The script drops its first argument, logs the rest beside bin/ and answers only
    // is-system-running. Without the closing exit 0, the false test before it would make the other
    // commands report failure.
    const fs::path systemctl = dir.write("bin/systemctl",
                                         "#!/bin/sh\n"
                                         "shift\n"
                                         "echo \"$@\" >> \"$(dirname \"$0\")/../calls\"\n"
                                         "[ \"$1\" = is-system-running ] && echo running\n"
                                         "exit 0\n");
    fs::permissions(systemctl, fs::perms::owner_all);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The test binary's own main may set QT_QPA_PLATFORM to offscreen; inherited, it would hide a
    // need for a display.
    for (const char* gone : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KELVO_HOME"}) env.remove(gone);
    env.insert("HOME", QString::fromStdString((dir / "home").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((dir / "data").string()));
    // The old PATH stays behind bin/ because the script itself needs dirname.
    env.insert("PATH", QString::fromStdString((dir / "bin").string()) + ":" + env.value("PATH"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(ORVANE_EXECUTABLE, c.arguments);
    ASSERT_TRUE(app.waitForFinished(20000));
    const std::string out = app.readAllStandardOutput().toStdString() + app.readAllStandardError().toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << out;
    EXPECT_EQ(app.exitCode(), c.exitCode) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    // The unit file may survive only the refused command line, where it was registered and the
    // exit code is 2.
    EXPECT_EQ(fs::exists(units / kUnit), c.registered && c.exitCode != 0) << out;
    EXPECT_EQ(fs::exists(dir / "calls") ? kelvo::testing::readFile(dir / "calls") : "", c.calls);
    if (c.exitCode == 0) {
      // Where the agents' work stays, so cleaning up does not delete it unaware.
      EXPECT_NE(out.find((dir / "data/Orvane/workspaces").string()), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace orvane::shell
