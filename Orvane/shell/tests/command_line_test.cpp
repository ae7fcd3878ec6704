// The built Orvane asked for its help, its version or an option it does not
// know, on no display, no session bus and no daemon: it answers and exits
// without starting anything, as kelvod does. A start with no desktop, or
// one whose display does not answer, says why in one sentence instead of
// Qt's abort.
#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>

#include <gtest/gtest.h>

#include "KelvoCore/brand.h"
#include "Orvane/shell/launch_request.h"
#include "testing/temp_dir.h"

namespace orvane::shell {
namespace {

struct Outcome {
  int exitCode = -1;
  bool crashed = false;
  std::string out, err;
};

class OrvaneCommandLine : public ::testing::Test {
 protected:
  Outcome run(const QStringList& args, const std::vector<std::pair<QString, QString>>& session = {}) {
    QProcessEnvironment env;
    for (const auto& [name, value] : session) env.insert(name, value);
    env.insert("PATH", qEnvironmentVariable("PATH"));
    env.insert("HOME", QString::fromStdString((dir / "home").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir / "runtime").string()));
    env.insert("KELVO_HOME", QString::fromStdString((dir / "data").string()));
    QProcess orvane;
    orvane.setProcessEnvironment(env);
    orvane.start(ORVANE_EXECUTABLE, args);
    if (!orvane.waitForFinished(20000)) {
      orvane.kill();
      orvane.waitForFinished();
      ADD_FAILURE() << "Orvane stayed: " << args.join(' ').toStdString();
    }
    return {orvane.exitCode(), orvane.exitStatus() == QProcess::CrashExit, orvane.readAllStandardOutput().toStdString(),
            orvane.readAllStandardError().toStdString()};
  }

  kelvo::testing::TempDir dir;
};

TEST_F(OrvaneCommandLine, HelpVersionAndAMistakeAnswerWithoutADisplay) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, usage());
  EXPECT_EQ(help.err, "");

  const Outcome version = run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "Orvane " + std::string(kelvo::Brand::version) + "\n");
  EXPECT_EQ(version.err, "");

  const Outcome wrong = run({"--frobnicate"});
  EXPECT_EQ(wrong.exitCode, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "Orvane: unknown option '--frobnicate'\n" + usage());

  // None of them made the data root or the home's folders.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

TEST_F(OrvaneCommandLine, AStartWithNoDesktopSaysSoAndDoesNotAbort) {
  const Outcome start = run({});
  EXPECT_FALSE(start.crashed);
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(start.err, "Orvane: No desktop session to show the app in: neither WAYLAND_DISPLAY nor DISPLAY is set.\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// A display number no X server has taken: neither its socket nor its lock file exists.
QString deadDisplay() {
  for (int n = 4242;; ++n)
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
        !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return QStringLiteral(":%1").arg(n);
}

// An ssh session's DISPLAY, an X server restarted, a compositor gone: the
// start asks the system it would use and names what is missing, where Qt
// would abort (exit 134); `--toggle-ask` too.
TEST_F(OrvaneCommandLine, AStartWhoseDisplayDoesNotAnswerSaysWhatIsMissing) {
  const QString dead = deadDisplay();
  const std::string at = "DISPLAY \"" + dead.toStdString() + "\"";
  struct Case {
    const char* what;
    std::vector<std::pair<QString, QString>> session;
    std::string said;
  };
  const Case cases[] = {
      {"a DISPLAY no X server answers", {{"DISPLAY", dead}}, "No X server answers at " + at + "."},
      {"X11 asked for",
       {{"DISPLAY", dead}, {"QT_QPA_PLATFORM", "xcb"}},
       "QT_QPA_PLATFORM asks for X11, but no X server answers at " + at + "."},
      {"Wayland asked for, no compositor",
       {{"QT_QPA_PLATFORM", "wayland"}},
       "QT_QPA_PLATFORM asks for Wayland, but no Wayland compositor answers at \"wayland-0\"."},
      {"Wayland asked for at a socket nobody listens on",
       {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "gone-0"}},
       "QT_QPA_PLATFORM asks for Wayland, but no Wayland compositor answers at WAYLAND_DISPLAY \"gone-0\"."},
      {"only XDG_SESSION_TYPE says Wayland",
       {{"XDG_SESSION_TYPE", "wayland"}},
       "XDG_SESSION_TYPE says wayland, but no Wayland compositor answers at \"wayland-0\", and DISPLAY is not set."},
      {"a Wayland session and its Xwayland both gone",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "gone-0"}, {"DISPLAY", dead}},
       "No Wayland compositor answers at WAYLAND_DISPLAY \"gone-0\", and no X server answers at " + at + "."},
  };
  for (const Case& c : cases)
    for (const QStringList& args : {QStringList{}, QStringList{"--toggle-ask"}}) {
      SCOPED_TRACE(std::string(c.what) + (args.isEmpty() ? "" : ", --toggle-ask"));
      const Outcome start = run(args, c.session);
      EXPECT_FALSE(start.crashed);
      EXPECT_EQ(start.exitCode, 1);
      EXPECT_EQ(start.err, "Orvane: " + c.said + "\n");
      EXPECT_EQ(start.out, "");
    }
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

}  // namespace
}  // namespace orvane::shell
