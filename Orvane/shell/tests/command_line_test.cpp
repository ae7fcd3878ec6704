// The built Orvane asked for its help, its version or an option it does not
// know, on no display, no session bus and no daemon: it answers and exits
// without starting anything, as kelvod does. A start with no desktop at all
// says why in one sentence instead of Qt's abort.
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
  Outcome run(const QStringList& args) {
    QProcessEnvironment env;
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

}  // namespace
}  // namespace orvane::shell
