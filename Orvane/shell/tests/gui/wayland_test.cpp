// The built Orvane in a Wayland session, on a private session bus where a
// stand-in plays the desktop's global shortcuts portal: natively on the
// compositor, without Xwayland and with it (the usual session, both
// WAYLAND_DISPLAY and DISPLAY set), and as an X11 client of Xwayland
// (QT_QPA_PLATFORM=xcb). The compositor is weston nested in the test's X
// server, which gives it a seat (Qt 6.4's Wayland plugin needs one: on a
// seatless headless weston its text fields crash) and a keyboard the test
// types on through that X server. Wayland's own protocol log
// (WAYLAND_DEBUG) shows each window the app makes and the title it gives
// it, and which client holds the keyboard.
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <filesystem>

#include <gtest/gtest.h>

#include "KelvoCore/fleet_state.h"
#include "Orvane/strip/tests/agents.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/support/xdotool.h"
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

class WaylandSession : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                            "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
    KELVO_REQUIRE_COMPONENT("weston", !QStandardPaths::findExecutable("weston").isEmpty(),
                            "the app's Wayland test runs on weston (scripts/setup.sh installs it)");
    KELVO_REQUIRE_COMPONENT("Xwayland", !QStandardPaths::findExecutable("Xwayland").isEmpty(),
                            "the usual Wayland session has weston's Xwayland (scripts/setup.sh installs xwayland)");
  }

  // Weston, with Xwayland when `xwayland` is true (its DISPLAY is then in
  // `xwaylandDisplay`).
  void startWeston(bool xwayland) {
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
    QObject::connect(&weston, &QProcess::readyRead, [this] { westonLog += weston.readAll(); });
    QStringList args{"--backend=x11-backend.so",
                     "--use-pixman",
                     QStringLiteral("--socket=") + kSocket,
                     "--idle-time=0",
                     "--no-config",
                     "--width=1280",
                     "--height=800"};
    if (xwayland) args << "--xwayland";
    weston.start("weston", args);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "runtime" / kSocket); }, 10000)) << westonLog.toStdString();
    if (!xwayland) return;
    // Started on the first X client; its display is known at once.
    const QRegularExpression listening(QStringLiteral("xserver listening on display (:\\d+)"));
    QRegularExpressionMatch found;
    ASSERT_TRUE(waitUntil([&] { return (found = listening.match(QString::fromUtf8(westonLog))).hasMatch(); }, 10000))
        << westonLog.toStdString();
    xwaylandDisplay = found.captured(1);
  }

  void TearDown() override {
    for (QProcess* process : {&app, &terminal, &weston}) {
      if (process->state() == QProcess::NotRunning) continue;
      process->terminate();
      if (!process->waitForFinished(10000)) process->kill();
    }
  }

  QString runtime() const { return QString::fromStdString((dir / "runtime").string()); }

  // The app's environment in the Wayland session: natively on it unless
  // `platform` says otherwise, with Xwayland's DISPLAY when there is one.
  QProcessEnvironment appEnvironment(const QString& platform = {}) const {
    QProcessEnvironment env = testing::appEnvironment(dir.path());
    env.remove("DISPLAY");
    if (!xwaylandDisplay.isEmpty()) env.insert("DISPLAY", xwaylandDisplay);
    if (!platform.isEmpty()) env.insert("QT_QPA_PLATFORM", platform);
    env.insert("WAYLAND_DISPLAY", kSocket);
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.insert("XDG_RUNTIME_DIR", runtime());
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.insert("WAYLAND_DEBUG", "client");
    env.insert("QT_FORCE_STDERR_LOGGING", "1");
    return env;
  }

  void startApp(const QString& platform = {}) {
    app.setProcessEnvironment(appEnvironment(platform));
    QObject::connect(&app, &QProcess::readyReadStandardError, [this] { log += app.readAllStandardError(); });
    app.start(ORVANE_EXECUTABLE, {});
    ASSERT_TRUE(app.waitForStarted());
  }

  // A Wayland terminal in front, holding the keyboard, as the user's shell
  // is when the panel is asked for.
  void startTerminal() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WAYLAND_DISPLAY", kSocket);
    env.insert("XDG_RUNTIME_DIR", runtime());
    env.insert("HOME", QString::fromStdString((dir / "home").string()));
    env.insert("WAYLAND_DEBUG", "client");
    terminal.setProcessEnvironment(env);
    QObject::connect(&terminal, &QProcess::readyReadStandardError,
                     [this] { terminalLog += terminal.readAllStandardError(); });
    terminal.start("weston-terminal", {});
    ASSERT_TRUE(waitUntil([&] { return holdsKeyboard(terminalLog); }, 15000)) << terminalLog.toStdString();
  }

  // The last keyboard event a client's protocol log shows was an enter.
  static bool holdsKeyboard(const QByteArray& protocolLog) {
    static const QRegularExpression keyboard(QStringLiteral("wl_keyboard@\\d+\\.(enter|leave)\\("));
    QString last;
    for (const auto& event : keyboard.globalMatch(QString::fromUtf8(protocolLog))) last = event.captured(1);
    return last == QLatin1String("enter");
  }

  // Xwayland's input focus is in the app's window titled `title`.
  bool xFocusIn(const QString& title) const {
    const QString windows = testing::xdotool({"search", "--name", "^" + title + "$"}, xwaylandDisplay);
    return !windows.isEmpty() && windows.split('\n').contains(testing::xdotool({"getwindowfocus"}, xwaylandDisplay));
  }

  // Keys typed on weston's window in the test's X server reach the client
  // weston gives the keyboard.
  static bool typeIntoWeston(const QString& text) {
    const QString window = testing::xdotool({"search", "--class", "Weston Compositor"}).section('\n', 0, 0);
    if (window.isEmpty()) return false;
    testing::xdotool({"windowactivate", "--sync", window});
    return QProcess::execute("xdotool", {"type", "--delay", "40", text}) == 0;
  }

  // The panel's text as the app's route preview sends it to its daemon.
  static bool routed(const kelvo::testing::FakeDaemon& daemon, const std::string& text) {
    for (const kelvo::Request& request : daemon.requests())
      if (const auto* route = std::get_if<kelvo::RequestRoute>(&request); route && route->_0.text == text) return true;
    return false;
  }

  // Whether the app gave a Wayland window the title `title`.
  bool titled(const QString& title) const {
    return log.contains(QStringLiteral(".set_title(\"%1\")").arg(title).toUtf8());
  }

  kelvo::testing::TempDir dir;
  kelvo::testing::PrivateBus bus;
  QProcess weston, app, terminal;
  QByteArray westonLog, log, terminalLog;
  QString xwaylandDisplay;
};

class NativeWayland : public WaylandSession, public ::testing::WithParamInterface<bool> {};

TEST_P(NativeWayland, RunsWithoutTheStripAndThePortalsShortcutOpensThePanelWithTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(startWeston(GetParam()));
  kelvo::testing::ShortcutPortalStandIn portal(bus.address());
  ASSERT_TRUE(portal.ready());
  kelvo::testing::FakeDaemon daemon((dir / "data/kelvod.sock").string());
  kelvo::FleetState fleet;
  for (const auto& [id, phase] : {std::pair{"a", kelvo::AgentPhase::needsYou}, {"b", kelvo::AgentPhase::working}})
    fleet.agents.emplace(kelvo::AgentID(id), strip::testing::agentIn(id, phase));
  daemon.setSnapshot(fleet);
  ASSERT_NO_FATAL_FAILURE(startApp());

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
  ASSERT_TRUE(waitUntil([&] { return holdsKeyboard(log); }, 10000)) << "the panel never had the keyboard";
  ASSERT_TRUE(typeIntoWeston("fix the login"));
  EXPECT_TRUE(waitUntil([&] { return routed(daemon, "fix the login"); }, 15000)) << "the panel took no keys";
  EXPECT_EQ(app.state(), QProcess::Running);
  EXPECT_FALSE(titled("Orvane agents"));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutXwayland, NativeWayland, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithXwayland" : "WithoutXwayland");
                         });

// Orvane as an X11 client in a Wayland session, a Wayland terminal in
// front: `Orvane --toggle-ask` (a desktop shortcut's command) shows the
// panel, which takes the keyboard from the terminal, so what the user types
// goes into the panel and not into the shell.
TEST_F(WaylandSession, AsAnX11ClientOfXwaylandThePanelTakesTheKeyboardFromTheWaylandWindowInFront) {
  ASSERT_NO_FATAL_FAILURE(startWeston(true));
  kelvo::testing::FakeDaemon daemon((dir / "data/kelvod.sock").string());
  ASSERT_NO_FATAL_FAILURE(startApp("xcb"));
  ASSERT_TRUE(waitUntil([&] { return daemon.subscriptions() > 0; }, 30000)) << log.toStdString();
  ASSERT_NO_FATAL_FAILURE(startTerminal());

  QProcess toggle;
  toggle.setProcessEnvironment(appEnvironment("xcb"));
  toggle.start(ORVANE_EXECUTABLE, {"--toggle-ask"});
  ASSERT_TRUE(toggle.waitForFinished(20000));
  ASSERT_EQ(toggle.exitCode(), 0) << toggle.readAllStandardError().toStdString();
  EXPECT_TRUE(waitUntil([&] { return !holdsKeyboard(terminalLog); }, 10000)) << "the terminal kept the keyboard";
  ASSERT_TRUE(waitUntil([&] { return xFocusIn("Ask"); }, 10000)) << "the panel never had the X input focus";

  ASSERT_TRUE(typeIntoWeston("fix the login"));
  EXPECT_TRUE(waitUntil([&] { return routed(daemon, "fix the login"); }, 15000))
      << "the panel took no keys; " << log.right(2000).toStdString();
  EXPECT_EQ(app.state(), QProcess::Running);
}

}  // namespace
}  // namespace orvane::shell
