// The built Orvane on a real X server, with a private data root: it starts
// kelvod as its child, subscribes and logs the fleet it mirrors; installed
// into a prefix, it finds there what it reads at run time.
#include <signal.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/tests/wait.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using orvane::testing::childNamed;
using orvane::testing::processEnded;

TEST(OrvaneApp, StartsItsDaemonAsAChildAndLogsTheFleet) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  kelvo::testing::TempDir dir;
  const QProcessEnvironment env = testing::appEnvironment(dir.path());
  // Past the first run, the app starts its model at launch.
  fs::create_directories(dir / "config/Orvane");
  std::ofstream(dir / "config/Orvane/Orvane.conf") << "[General]\nonboarded=true\n";
  QProcess app;
  app.setProcessEnvironment(env);
  app.setProgram(ORVANE_EXECUTABLE);
  QString log;
  QObject::connect(&app, &QProcess::readyReadStandardError, [&] { log += app.readAllStandardError(); });
  app.start();
  ASSERT_TRUE(app.waitForStarted());
  const pid_t pid = static_cast<pid_t>(app.processId());

  pid_t daemon = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        daemon = childNamed(pid, "kelvod");
        return daemon != 0 && fs::exists(dir / "data/kelvod.sock");
      },
      60000))
      << log.toStdString();
  // The log goes to the journal where there is one; here it is standard error.
  if (!fs::exists("/run/systemd/journal/socket")) {
    EXPECT_TRUE(waitUntil([&] { return log.contains("connected to the daemon: 0 agents"); }, 60000))
        << log.toStdString();
  }
  EXPECT_EQ(app.state(), QProcess::Running) << "the app outlives having no window";

  app.terminate();
  ASSERT_TRUE(app.waitForFinished(10000));
  EXPECT_TRUE(waitUntil([&] { return processEnded(daemon); }, 20000)) << "the child daemon follows its parent out";
}

// `cmake --install` into a prefix of the test's own, and the installed
// Orvane started as a new user starts it: the welcome window's first
// picture is a night still (the plain canvas without one), and once past the
// welcome the daemon it starts is the installed kelvod.
TEST(OrvaneApp, InstalledItFindsItsStillsAndItsDaemonInThePrefix) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  kelvo::testing::TempDir dir;
  const fs::path prefix = dir / "prefix";
  QProcess install;
  install.setProcessChannelMode(QProcess::MergedChannels);
  install.start(KELVO_CMAKE, {"--install", KELVO_BUILD_DIR, "--prefix", QString::fromStdString(prefix.string())});
  ASSERT_TRUE(install.waitForFinished(120000));
  ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();
  const QString installed = QString::fromStdString((prefix / "bin/Orvane").string());
  // The app's data apart from the daemon's: with the prefix ~/.local,
  // share/Orvane is the daemon's private data folder.
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/com.marlet.orvane/Stills/spire.jpg"));
  EXPECT_FALSE(fs::exists(prefix / "share/Orvane"));

  // Nothing of the build's or the machine's: the data folders are the user's own.
  const auto environment = [&](const fs::path& run) {
    QProcessEnvironment env = testing::appEnvironment(run);
    env.insert("XDG_DATA_HOME", QString::fromStdString((run / "home/.local/share").string()));
    env.insert("XDG_DATA_DIRS", QString::fromStdString((run / "none").string()));
    return env;
  };
  QProcess app;
  QString log;
  QObject::connect(&app, &QProcess::readyReadStandardError, [&] { log += app.readAllStandardError(); });
  app.setProcessEnvironment(environment(dir / "first"));
  app.start(installed, {});
  ASSERT_TRUE(app.waitForStarted());
  QString window;
  ASSERT_TRUE(waitUntil(
      [&] {
        window = testing::xdotool({"search", "--onlyvisible", "--name", "^Welcome$"}).section('\n', 0, 0);
        return !window.isEmpty();
      },
      30000))
      << log.toStdString();
  // The still is decoded off the main thread and fades in.
  const auto isCanvas = [](QRgb pixel) { return pixel == qRgb(0x09, 0x08, 0x0C); };
  QImage shot;
  const bool still = waitUntil(
      [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(window.toULongLong()).toImage();
        return !shot.isNull() && !isCanvas(shot.pixel(shot.width() * 3 / 4, shot.height() / 3));
      },
      15000);
  EXPECT_TRUE(still) << "the welcome window shows the plain canvas; log:\n" << log.toStdString();
  app.terminate();
  ASSERT_TRUE(app.waitForFinished(10000));

  log.clear();
  fs::create_directories(dir / "later/config/Orvane");
  std::ofstream(dir / "later/config/Orvane/Orvane.conf") << "[General]\nonboarded=true\n";
  app.setProcessEnvironment(environment(dir / "later"));
  app.start(installed, {});
  ASSERT_TRUE(app.waitForStarted());
  pid_t daemon = 0;
  ASSERT_TRUE(waitUntil([&] { return (daemon = childNamed(pid_t(app.processId()), "kelvod")) != 0; }, 30000))
      << log.toStdString();
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/exe", ec), prefix / "bin/kelvod");
  app.terminate();
  ASSERT_TRUE(app.waitForFinished(10000));
  EXPECT_TRUE(waitUntil([&] { return processEnded(daemon); }, 20000));
}

}  // namespace
}  // namespace orvane
