// The built Orvane natively on a Wayland compositor with no X server of its
// own, on a private session bus where a stand-in plays the desktop's global
// shortcuts portal. The compositor is weston nested in the test's X server,
// which gives it a seat (Qt 6.4's Wayland plugin needs one: on a seatless
// headless weston its text fields crash). Wayland's own protocol log
// (WAYLAND_DEBUG) shows each window the app makes and the title it gives it.
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStandardPaths>

#include <filesystem>

#include <gtest/gtest.h>

#include "KelvoCore/fleet_state.h"
#include "Orvane/strip/tests/agents.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/wait.h"
#include "testing/component.h"
#include "testing/fake_daemon.h"
#include "testing/portals/shortcut_portal.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace orvane::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSocket = "orvane-test-wayland";

class NativeWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                            "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
    KELVO_REQUIRE_COMPONENT("weston", !QStandardPaths::findExecutable("weston").isEmpty(),
                            "the app's Wayland test runs on weston (scripts/setup.sh installs it)");
    ASSERT_TRUE(bus.running());
    for (const char* folder : {"data", "config/Orvane", "home", "runtime"}) fs::create_directories(dir / folder);
    fs::permissions(dir / "data", fs::perms::owner_all);
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    QSettings(QString::fromStdString((dir / "config/Orvane/Orvane.conf").string()), QSettings::IniFormat)
        .setValue("onboarded", true);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime());
    env.insert("HOME", QString::fromStdString((dir / "home").string()));
    weston.setProcessEnvironment(env);
    weston.setProcessChannelMode(QProcess::MergedChannels);
    weston.start("weston", {"--backend=x11-backend.so", "--use-pixman", QStringLiteral("--socket=") + kSocket,
                            "--idle-time=0", "--no-config", "--width=1280", "--height=800"});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "runtime" / kSocket); }, 10000))
        << weston.readAll().toStdString();
  }

  void TearDown() override {
    for (QProcess* process : {&app, &weston}) {
      if (process->state() == QProcess::NotRunning) continue;
      process->terminate();
      if (!process->waitForFinished(10000)) process->kill();
    }
  }

  QString runtime() const { return QString::fromStdString((dir / "runtime").string()); }

  void startApp() {
    QProcessEnvironment env = testing::appEnvironment(dir.path());
    env.remove("DISPLAY");
    env.insert("WAYLAND_DISPLAY", kSocket);
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.insert("XDG_RUNTIME_DIR", runtime());
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.insert("WAYLAND_DEBUG", "client");
    env.insert("QT_FORCE_STDERR_LOGGING", "1");
    app.setProcessEnvironment(env);
    QObject::connect(&app, &QProcess::readyReadStandardError, [this] { log += app.readAllStandardError(); });
    app.start(ORVANE_EXECUTABLE, {});
    ASSERT_TRUE(app.waitForStarted());
  }

  // Whether the app gave a Wayland window the title `title`.
  bool titled(const QString& title) const {
    return log.contains(QStringLiteral(".set_title(\"%1\")").arg(title).toUtf8());
  }

  kelvo::testing::TempDir dir;
  kelvo::testing::PrivateBus bus;
  QProcess weston, app;
  QByteArray log;
};

TEST_F(NativeWayland, RunsWithoutTheStripAndThePortalsShortcutTogglesTheAskPanel) {
  kelvo::testing::ShortcutPortalStandIn portal(bus.address());
  ASSERT_TRUE(portal.ready());
  kelvo::testing::FakeDaemon daemon((dir / "data/kelvod.sock").string());
  kelvo::FleetState fleet;
  for (const auto& [id, phase] : {std::pair{"a", kelvo::AgentPhase::needsYou}, {"b", kelvo::AgentPhase::working}})
    fleet.agents.emplace(kelvo::AgentID(id), strip::testing::agentIn(id, phase));
  daemon.setSnapshot(fleet);
  startApp();

  // The default shortcut is asked for in the portal's format.
  ASSERT_FALSE(portal.waitFor("bind", 30000).isEmpty()) << log.toStdString();
  EXPECT_EQ(portal.bindings(), QStringList{"toggle-ask ALT+space"});
  // Connected to its fleet, natively on Wayland: two agents, and no strip.
  ASSERT_TRUE(waitUntil([&] { return daemon.subscriptions() > 0; }, 30000)) << log.toStdString();
  QTest::qWait(1500);
  EXPECT_TRUE(log.contains("xdg_wm_base")) << "not a Wayland client";
  EXPECT_FALSE(titled("Orvane agents")) << "the strip was shown";
  EXPECT_FALSE(titled("Ask"));

  ASSERT_TRUE(portal.activate("toggle-ask"));
  EXPECT_TRUE(waitUntil([&] { return titled("Ask"); }, 10000)) << "the portal's press opens the ask panel";
  EXPECT_EQ(app.state(), QProcess::Running);
  EXPECT_FALSE(titled("Orvane agents"));
}

}  // namespace
}  // namespace orvane::shell
