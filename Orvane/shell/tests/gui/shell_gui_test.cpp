// The built Orvane on a real X server and a private session bus: the first
// run's welcome window, the inbox window, and second starts that hand their
// request to the running instance; the service under hostile calls (a
// 70 MB argument, a burst of toggles, links that would forge log lines);
// the files a first start makes on a fresh home. Windows are found and
// driven with xdotool; screenshots land in screenshots/ beside the test.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <sys/stat.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "KelvoCore/paths.h"
#include "Orvane/shell/single_instance.h"
#include "Orvane/tests/held_keys.h"
#include "Orvane/tests/support/accessible_texts.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/tests/wait.h"
#include "testing/component.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace orvane::shell {
namespace {

namespace fs = std::filesystem;

QString run(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  process.waitForFinished(20000);
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Visible windows of `pid` titled exactly `title`.
QStringList windowsOf(qint64 pid, const QString& title) {
  const QString out = run("xdotool", {"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name",
                                      "^" + title + "$"});
  return out.isEmpty() ? QStringList() : out.split(u'\n');
}

// The title of the window with the keyboard.
QString focusedName() { return run("xdotool", {"getwindowfocus", "getwindowname"}); }
bool keyboardIn(const QString& title) { return testing::keyboardOn(title, 10000); }

QString geometryOf(const QString& window) {
  const QString out = run("xdotool", {"getwindowgeometry", window});
  const qsizetype at = out.indexOf("Geometry: ");
  return at < 0 ? QString() : out.mid(at + 10).trimmed();
}

void screenshot(const QString& window, const QString& name) {
  QDir().mkpath("screenshots");
  run("import", {"-window", window, "screenshots/" + name + ".png"});
}

// Another program holding Space with every modifier, as a desktop's window
// manager holds Alt+Space for its window menu. Let go when it ends.
class SpaceTaken {
 public:
  SpaceTaken() : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr),
        &std::free);
    if (!map) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map.get()); ++i) {
      if (syms[i] != ' ') continue;
      const auto keycode = xcb_keycode_t(setup->min_keycode + i / map->keysyms_per_keycode);
      xcb_generic_error_t* error = xcb_request_check(
          c_, xcb_grab_key_checked(c_, 1, root, XCB_MOD_MASK_ANY, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      held = error == nullptr;
      std::free(error);
      return;
    }
  }
  ~SpaceTaken() { xcb_disconnect(c_); }
  bool held = false;

 private:
  xcb_connection_t* c_;
};

class ShellGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                            "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
    KELVO_REQUIRE_COMPONENT("session bus", QDBusConnection::sessionBus().isConnected(),
                            "no session bus; testing/gui_session.sh starts one");
    KELVO_REQUIRE_COMPONENT("xdotool", !QStandardPaths::findExecutable("xdotool").isEmpty(),
                            "xdotool drives the windows (scripts/setup.sh installs it)");
    fs::create_directories(dir / "data");
    fs::permissions(dir / "data", fs::perms::owner_all);
    fs::create_directories(dir / "config/Orvane");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "project");
    std::ofstream(dir / "notes.txt") << "x";
  }

  void TearDown() override {
    for (auto& app : apps) {
      if (app->state() == QProcess::NotRunning) continue;
      app->terminate();
      if (!app->waitForFinished(10000)) app->kill();
    }
    // The tests after these on the same X server type on the same keys.
    EXPECT_EQ(keysHeldDown(), std::vector<int>{}) << "key codes left down on the X server";
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment env = testing::appEnvironment(dir.path());
    // Qt's own warnings on standard error too, where the test reads them.
    env.insert("QT_FORCE_STDERR_LOGGING", "1");
    if (accessible) env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    return env;
  }

  void setOnboarded() {
    QSettings conf(confFile(), QSettings::IniFormat);
    conf.setValue("onboarded", true);
  }

  QString confFile() const { return QString::fromStdString((dir / "config/Orvane/Orvane.conf").string()); }
  QString workspace() const { return QSettings(confFile(), QSettings::IniFormat).value("workspace").toString(); }

  // The first instance; ready once it holds its name on the bus.
  QProcess& startFirst(const QStringList& args = {}) {
    auto& app = *apps.emplace_back(std::make_unique<QProcess>());
    app.setProcessEnvironment(environment());
    app.setProgram(ORVANE_EXECUTABLE);
    app.setArguments(args);
    QObject::connect(&app, &QProcess::readyReadStandardError, [this, &app] { log += app.readAllStandardError(); });
    app.start();
    EXPECT_TRUE(app.waitForStarted());
    const QString name = busName(QString::fromStdString((dir / "data").string()));
    EXPECT_TRUE(waitUntil([&] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value(); },
                          30000))
        << log.toStdString();
    return app;
  }

  // A later start: its exit status, within a bound that shows it did not stay.
  int startSecond(const QStringList& args) {
    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(ORVANE_EXECUTABLE, args);
    if (!second.waitForFinished(20000)) {
      second.kill();
      ADD_FAILURE() << "the second start stayed: " << args.join(' ').toStdString();
      return -1;
    }
    return second.exitCode();
  }

  QString name() const { return busName(QString::fromStdString((dir / "data").string())); }
  QDBusMessage shellCall(const QString& method, const QVariantList& arguments = {}) const {
    QDBusMessage message = QDBusMessage::createMethodCall(name(), kObjectPath, kInterface, method);
    message.setArguments(arguments);
    return message;
  }

  bool logged(const QString& line) const { return log.contains(line); }

  // Ctrl+Q in the app's window titled `title` quits, and nothing of QML
  // warned on the way.
  void quitWarningOfNothing(QProcess& app, const QString& title) {
    const QStringList shown = windowsOf(app.processId(), title);
    ASSERT_EQ(shown.size(), 1);
    run("xdotool", {"windowactivate", "--sync", shown[0]});
    run("xdotool", {"key", "ctrl+q"});
    ASSERT_TRUE(app.waitForFinished(10000)) << "Ctrl+Q quits";
    log += app.readAllStandardError();
    static const QRegularExpression qmlWarning(QStringLiteral(R"(\.qml:\d+|TypeError|ReferenceError)"));
    for (const QString& line : log.split(u'\n')) EXPECT_FALSE(line.contains(qmlWarning)) << line.toStdString();
  }
  // The log goes to the journal where there is one; here it is standard error.
  static bool logOnStderr() { return !fs::exists("/run/systemd/journal/socket"); }

  kelvo::testing::TempDir dir;
  std::vector<std::unique_ptr<QProcess>> apps;
  QString log;
  bool accessible = false;  // the apps started speak AT-SPI
};

TEST_F(ShellGuiTest, TheFirstStartShowsTheWelcomeWindowAndSendsNoSubscribe) {
  kelvo::testing::FakeDaemon daemon((dir / "data/kelvod.sock").string());
  QProcess& app = startFirst();
  QStringList welcome;
  ASSERT_TRUE(waitUntil([&] { return !(welcome = windowsOf(app.processId(), "Welcome")).isEmpty(); }, 30000))
      << log.toStdString();
  ASSERT_EQ(welcome.size(), 1);
  EXPECT_TRUE(geometryOf(welcome[0]).startsWith("640x620")) << geometryOf(welcome[0]).toStdString();
  screenshot(welcome[0], "shell-welcome");
  // Longer than several of the model's 0.4 s retries.
  QTest::qWait(2000);
  EXPECT_EQ(daemon.connections(), 0u);
  EXPECT_EQ(daemon.subscriptions(), 0u);
  EXPECT_TRUE(windowsOf(app.processId(), "Inbox").isEmpty());

  // The welcome page's Connect (bottom left) starts the model; the first run
  // is done only once its agents page's Start is pressed.
  run("xdotool", {"mousemove", "--window", welcome[0], "137", "549", "click", "1"});
  EXPECT_TRUE(waitUntil([&] { return daemon.subscriptions() >= 1; }, 30000)) << log.toStdString();
  EXPECT_FALSE(windowsOf(app.processId(), "Welcome").isEmpty());
  EXPECT_FALSE(QSettings(confFile(), QSettings::IniFormat).value("onboarded").toBool());
}

// Second starts while the welcome window waits for its Connect start
// nothing: no inbox, no ask panel, no kelvod. Whether the user closed the
// welcome window (Ctrl+W) or another program is in front, each brings it
// forward with the keyboard in it; a link's folder is kept for new asks.
// Return then presses its Connect, which starts kelvod.
TEST_F(ShellGuiTest, SecondStartsDuringTheFirstRunBringTheWelcomeWindowAndStartNothing) {
  QProcess& app = startFirst();
  const pid_t pid = pid_t(app.processId());
  QStringList welcome;
  ASSERT_TRUE(waitUntil([&] { return (welcome = windowsOf(pid, "Welcome")).size() == 1; }, 30000)) << log.toStdString();
  const QString folder = QString::fromStdString((dir / "project").string());
  QProcess other;
  const struct {
    const char* name;
    QStringList args;
    bool closeFirst;  // else another program in front
  } starts[] = {{"Orvane", {}, true},
                {"Orvane --toggle-ask", {"--toggle-ask"}, false},
                {"Orvane <ask link>", {"orvane://ask?dir=" + folder}, true}};
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    if (start.closeFirst) {
      run("xdotool", {"windowactivate", "--sync", welcome[0]});
      run("xdotool", {"key", "ctrl+w"});
      ASSERT_TRUE(waitUntil([&] { return windowsOf(pid, "Welcome").isEmpty(); }, 10000));
    } else {
      other.start("xmessage", {"-name", "another", "-geometry", "+20+20", "another application"});
      ASSERT_TRUE(waitUntil([&] { return !run("xdotool", {"search", "--name", "^another$"}).isEmpty(); }, 10000));
      run("xdotool",
          {"windowactivate", "--sync", run("xdotool", {"search", "--name", "^another$"}).section('\n', 0, 0)});
      ASSERT_TRUE(keyboardIn("another"));
    }
    ASSERT_EQ(startSecond(start.args), 0) << log.toStdString();
    EXPECT_TRUE(keyboardIn("Welcome")) << focusedName().toStdString();
    other.kill();
    other.waitForFinished();
  }
  // Longer than several of the model's 0.4 s retries.
  QTest::qWait(1500);
  EXPECT_TRUE(windowsOf(pid, "Inbox").isEmpty());
  EXPECT_TRUE(windowsOf(pid, "Ask").isEmpty());
  EXPECT_EQ(testing::childNamed(pid, "kelvod"), 0) << log.toStdString();
  EXPECT_FALSE(fs::exists(dir / "data/kelvod.sock"));
  EXPECT_EQ(workspace(), folder);

  // The keyboard is where the welcome window left it: on Connect.
  ASSERT_EQ(focusedName(), "Welcome");
  run("xdotool", {"key", "Return"});
  EXPECT_TRUE(waitUntil([&] { return testing::childNamed(pid, "kelvod") != 0; }, 30000)) << log.toStdString();
  // The settings open from the first run too; quitting from there with both
  // windows made warns of nothing.
  run("xdotool", {"key", "ctrl+comma"});
  ASSERT_TRUE(waitUntil([&] { return windowsOf(pid, "Settings").size() == 1; }, 10000));
  if (logOnStderr()) quitWarningOfNothing(app, "Welcome");
}

// The settings window opened during the first run, on its Agents tab (whose
// check would start the helper), starts no kelvod while the welcome window
// waits for its Connect: the tab says so instead, and the check runs once
// Connect has started the helper.
TEST_F(ShellGuiTest, DuringTheFirstRunTheAgentsTabStartsNoHelperAndSaysItWaitsForConnect) {
  testing::AccessibleTexts texts;
  KELVO_REQUIRE_COMPONENT("accessibility bus", texts.connect(),
                          "at-spi2-core's bus launcher answers org.a11y.Bus on the session bus");
  accessible = true;
  QProcess& app = startFirst();
  const pid_t pid = pid_t(app.processId());
  QStringList welcome;
  ASSERT_TRUE(waitUntil([&] { return (welcome = windowsOf(pid, "Welcome")).size() == 1; }, 30000)) << log.toStdString();
  ASSERT_TRUE(keyboardIn("Welcome")) << focusedName().toStdString();
  run("xdotool", {"key", "ctrl+comma"});
  ASSERT_TRUE(keyboardIn("Settings")) << focusedName().toStdString();
  // The section picker has the keyboard on General: Right, then Return picks Agents.
  run("xdotool", {"key", "Right", "Return"});
  const QString waits = "Your agents are looked for when you press Connect my agents in the Welcome window.";
  const QString looking = "Looking for agents on this computer…";
  QStringList seen;
  ASSERT_TRUE(waitUntil([&] { return (seen = texts.of(pid)).contains(waits) || seen.contains(looking); }, 10000))
      << "on screen: " << seen.join(" | ").toStdString();
  EXPECT_TRUE(seen.contains(waits)) << "on screen: " << seen.join(" | ").toStdString();
  screenshot(windowsOf(pid, "Settings").value(0), "shell-first-run-agents-tab");
  // Longer than the 3 s in which the tab's check brought kelvod up.
  const bool started =
      waitUntil([&] { return testing::childNamed(pid, "kelvod") != 0 || fs::exists(dir / "data/kelvod.sock"); }, 5000);
  EXPECT_FALSE(started) << "kelvod started before Connect; log:\n" << log.toStdString();
  EXPECT_EQ(windowsOf(pid, "Welcome").size(), 1u);
  EXPECT_FALSE(texts.of(pid).contains(looking));

  // Connect (the welcome window keeps the keyboard on it) starts the
  // helper, and the open tab looks for the agents.
  run("xdotool", {"windowactivate", "--sync", welcome[0]});
  ASSERT_TRUE(keyboardIn("Welcome")) << focusedName().toStdString();
  run("xdotool", {"key", "Return"});
  EXPECT_TRUE(waitUntil([&] { return testing::childNamed(pid, "kelvod") != 0; }, 30000)) << log.toStdString();
  EXPECT_TRUE(waitUntil([&] { return !texts.of(pid).contains(waits); }, 10000));
}

TEST_F(ShellGuiTest, TheInboxOpenedTwiceIsOneWindowAndCtrlQQuits) {
  setOnboarded();
  QProcess& app = startFirst();
  EXPECT_TRUE(windowsOf(app.processId(), "Welcome").isEmpty());
  // A start without arguments, like re-opening the app, shows the inbox.
  ASSERT_EQ(startSecond({}), 0) << log.toStdString();
  QStringList inbox;
  ASSERT_TRUE(waitUntil([&] { return !(inbox = windowsOf(app.processId(), "Inbox")).isEmpty(); }, 20000));
  ASSERT_EQ(startSecond({}), 0);
  QTest::qWait(300);
  EXPECT_EQ(windowsOf(app.processId(), "Inbox"), inbox) << "one inbox window";
  EXPECT_TRUE(geometryOf(inbox[0]).startsWith("620x680")) << geometryOf(inbox[0]).toStdString();
  screenshot(inbox[0], "shell-inbox");

  // Ctrl+W closes it; the next request shows it again where it was.
  // The keys go to the focused window: xdotool's --window sends each key
  // through the server only while that window has the focus, so a window
  // closed by the press gets its releases as synthetic events and the
  // server keeps the keys down.
  run("xdotool", {"windowmove", "--sync", inbox[0], "100", "60"});
  const QString placed = run("xdotool", {"getwindowgeometry", inbox[0]});
  run("xdotool", {"windowactivate", "--sync", inbox[0]});
  run("xdotool", {"key", "ctrl+w"});
  ASSERT_TRUE(waitUntil([&] { return windowsOf(app.processId(), "Inbox").isEmpty(); }, 10000));
  ASSERT_EQ(startSecond({}), 0);
  ASSERT_TRUE(waitUntil([&] { return (inbox = windowsOf(app.processId(), "Inbox")).size() == 1; }, 10000));
  EXPECT_EQ(run("xdotool", {"getwindowgeometry", inbox[0]}).section(u'\n', 1), placed.section(u'\n', 1));

  run("xdotool", {"windowactivate", "--sync", inbox[0]});
  run("xdotool", {"key", "ctrl+q"});
  EXPECT_TRUE(app.waitForFinished(10000)) << "Ctrl+Q quits";
}

// A logout's SIGTERM and a terminal's Ctrl+C go through Quit: the inbox,
// moved and still open, comes back where it was on the next start.
TEST_F(ShellGuiTest, SigtermAndSigintQuitLikeQuitAndKeepTheWindowFrames) {
  struct Case {
    const char* name;
    int signal;
    int x, y;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, 140, 90}, {"SIGINT", SIGINT, 220, 130}};
  setOnboarded();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QProcess& app = startFirst();
    ASSERT_EQ(startSecond({}), 0) << log.toStdString();
    QStringList inbox;
    ASSERT_TRUE(waitUntil([&] { return (inbox = windowsOf(app.processId(), "Inbox")).size() == 1; }, 20000));
    run("xdotool", {"windowmove", "--sync", inbox[0], QString::number(c.x), QString::number(c.y)});
    const QString placed = run("xdotool", {"getwindowgeometry", inbox[0]}).section(u'\n', 1);

    ASSERT_EQ(::kill(pid_t(app.processId()), c.signal), 0);
    ASSERT_TRUE(app.waitForFinished(10000)) << log.toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << "the signal ended it, not the quit path";
    EXPECT_EQ(app.exitCode(), 0);

    QProcess& again = startFirst();
    ASSERT_EQ(startSecond({}), 0);
    ASSERT_TRUE(waitUntil([&] { return (inbox = windowsOf(again.processId(), "Inbox")).size() == 1; }, 20000));
    EXPECT_EQ(run("xdotool", {"getwindowgeometry", inbox[0]}).section(u'\n', 1), placed);
    again.terminate();
    ASSERT_TRUE(again.waitForFinished(10000));
  }
}

// Alt+Space held by the window manager at launch: the refusal is said once
// the helper is up (in the inbox's footer), and the empty inbox offers the
// way that works instead of the key that does not.
TEST_F(ShellGuiTest, ARefusedHotKeyIsSaidOnceAndTheEmptyInboxNamesWhatWorks) {
  testing::AccessibleTexts texts;
  KELVO_REQUIRE_COMPONENT("accessibility bus", texts.connect(),
                          "at-spi2-core's bus launcher answers org.a11y.Bus on the session bus");
  SpaceTaken taken;
  ASSERT_TRUE(taken.held);
  accessible = true;
  setOnboarded();
  QProcess& app = startFirst();
  ASSERT_EQ(startSecond({}), 0) << log.toStdString();
  ASSERT_TRUE(waitUntil([&] { return windowsOf(app.processId(), "Inbox").size() == 1; }, 20000));

  const QString refusal = "Alt+Space is taken by another program.";
  const QString handOff = "Run Orvane --toggle-ask to hand something off. Questions and finished work land here.";
  bool said = false, offered = false, headline = false;
  QStringList seen;
  const bool both = waitUntil(
      [&] {
        seen = texts.of(app.processId());
        said = said || seen.contains(refusal);
        offered = offered || seen.contains(handOff);
        headline = headline || seen.contains("Nothing needs you.") || seen.contains("Starting the helper.");
        if (said && !offered) screenshot(windowsOf(app.processId(), "Inbox").value(0), "shell-inbox-hot-key-notice");
        return said && offered && headline;
      },
      30000);
  screenshot(windowsOf(app.processId(), "Inbox").value(0), "shell-inbox-hot-key-taken");
  EXPECT_TRUE(both) << "said: " << said << ", offered: " << offered << ", the empty inbox's sentence: " << headline
                    << "; on screen: " << seen.join(" | ").toStdString();
  EXPECT_FALSE(seen.contains("Press Alt+Space to hand something off. Questions and finished work land here."));
}

// An ask link from a second start shows the first one's ask panel with the
// keyboard: on its folder when that is an existing folder, else (a file, a
// folder that is not there, odd bytes) on what the front-most window works
// on, as the hot key does. A link without a value or to another host does
// nothing.
TEST_F(ShellGuiTest, AnAskLinkFromASecondStartShowsThePanelAndOnlyARealFolderIsKept) {
  setOnboarded();
  QProcess& app = startFirst();
  const QString root = QString::fromStdString(dir.path().string());
  const struct {
    QString url;
    bool panel;
  } cases[] = {
      {"orvane://ask?dir=", false},
      {"orvane://inbox?dir=" + root + "/project", false},
      {"orvane://ask?dir=" + root + "/missing", true},
      {"orvane://ask?dir=" + root + "/notes.txt", true},
      {"orvane://ask?dir=" + root + "/project%FF", true},
      {"orvane://ask?dir=" + root + "/project", true},
  };
  int ignored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    ASSERT_EQ(startSecond({c.url}), 0);
    if (c.panel) {
      ASSERT_TRUE(keyboardIn("Ask")) << focusedName().toStdString() << "\n" << log.toStdString();
      run("xdotool", {"key", "Escape"});
      ASSERT_TRUE(waitUntil([&] { return windowsOf(app.processId(), "Ask").isEmpty(); }, 5000));
      continue;
    }
    ++ignored;
    if (logOnStderr()) {
      EXPECT_TRUE(waitUntil([&] { return log.count("ignored an opened URL") == ignored; }, 5000)) << log.toStdString();
    } else {
      QTest::qWait(1500);
    }
    EXPECT_TRUE(windowsOf(app.processId(), "Ask").isEmpty());
    EXPECT_EQ(workspace(), QString());
  }
  EXPECT_EQ(workspace(), root + "/project");
  if (logOnStderr()) {
    EXPECT_TRUE(waitUntil([&] { return log.count("ask URL without a folder") == 3; }, 5000)) << log.toStdString();
    EXPECT_TRUE(waitUntil([&] { return logged("ask URL: the ask panel on "); }, 5000)) << log.toStdString();
  }
}

TEST_F(ShellGuiTest, ToggleAskFromASecondStartReachesTheFirst) {
  if (!logOnStderr()) GTEST_SKIP() << "the toggle shows only in the log, which goes to the journal here";
  setOnboarded();
  QProcess& app = startFirst();
  ASSERT_EQ(startSecond({"--toggle-ask"}), 0);
  EXPECT_TRUE(waitUntil([&] { return logged("toggling the ask panel (--toggle-ask)"); }, 5000)) << log.toStdString();
  EXPECT_EQ(app.state(), QProcess::Running);
}

// Every way in reaches the one ask panel with the keyboard: a second start's
// --toggle-ask, then the global hot key on the X server.
TEST_F(ShellGuiTest, TheToggleAndTheHotKeyOpenTheAskPanelWithTheKeyboard) {
  setOnboarded();
  QProcess& app = startFirst();

  ASSERT_EQ(startSecond({"--toggle-ask"}), 0);
  ASSERT_TRUE(keyboardIn("Ask")) << focusedName().toStdString();
  ASSERT_EQ(windowsOf(app.processId(), "Ask").size(), 1);
  run("xdotool", {"key", "Escape"});
  EXPECT_TRUE(waitUntil([&] { return windowsOf(app.processId(), "Ask").isEmpty(); }, 5000));

  run("xdotool", {"key", "alt+space"});
  ASSERT_TRUE(keyboardIn("Ask")) << log.toStdString();
  run("xdotool", {"key", "alt+space"});
  EXPECT_TRUE(waitUntil([&] { return windowsOf(app.processId(), "Ask").isEmpty(); }, 5000))
      << "the hot key toggles the panel away again";
}

// Ctrl+, in the ask panel, as in the app's windows: the panel steps aside
// and the settings window takes the keyboard.
TEST_F(ShellGuiTest, CtrlCommaInTheAskPanelOpensTheSettings) {
  setOnboarded();
  QProcess& app = startFirst();
  ASSERT_EQ(startSecond({"--toggle-ask"}), 0);
  ASSERT_TRUE(keyboardIn("Ask")) << focusedName().toStdString();
  run("xdotool", {"type", "fix the"});
  run("xdotool", {"key", "ctrl+comma"});
  EXPECT_TRUE(keyboardIn("Settings")) << focusedName().toStdString();
  EXPECT_TRUE(waitUntil([&] { return windowsOf(app.processId(), "Ask").isEmpty(); }, 5000));
}

// The inbox, the settings and the ask panel open, the inbox dragged smaller
// than it may be, then Ctrl+Q: the inbox keeps its least size, and quitting
// takes the windows down before what they show, so no view evaluates a
// binding on a controller gone (the first run's test quits from the
// welcome window).
TEST_F(ShellGuiTest, TheInboxKeepsItsLeastSizeAndQuittingWithItsWindowsOpenWarnsOfNothing) {
  if (!logOnStderr()) GTEST_SKIP() << "the QML engine's warnings go to the journal here";
  kelvo::testing::FakeDaemon daemon((dir / "data/kelvod.sock").string());
  setOnboarded();
  QProcess& app = startFirst();
  ASSERT_EQ(startSecond({}), 0);
  QStringList inbox;
  ASSERT_TRUE(waitUntil([&] { return !(inbox = windowsOf(app.processId(), "Inbox")).isEmpty(); }, 20000));
  EXPECT_TRUE(run("xprop", {"-id", inbox[0], "WM_NORMAL_HINTS"}).contains("minimum size: 520 by 520"))
      << run("xprop", {"-id", inbox[0], "WM_NORMAL_HINTS"}).toStdString();
  const std::pair<int, int> tries[] = {{300, 300}, {900, 300}, {300, 700}};
  for (const auto& [width, height] : tries) {
    run("xdotool", {"windowsize", "--sync", inbox[0], QString::number(width), QString::number(height)});
    QTest::qWait(200);
    const QStringList size = geometryOf(inbox[0]).split(u'x');
    ASSERT_EQ(size.size(), 2) << geometryOf(inbox[0]).toStdString();
    EXPECT_GE(size[0].toInt(), std::max(width, 520)) << width << "x" << height;
    EXPECT_GE(size[1].toInt(), std::max(height, 520)) << width << "x" << height;
  }
  screenshot(inbox[0], "shell-inbox-least");

  run("xdotool", {"windowactivate", "--sync", inbox[0]});
  run("xdotool", {"key", "ctrl+comma"});
  ASSERT_TRUE(waitUntil([&] { return !windowsOf(app.processId(), "Settings").isEmpty(); }, 10000));
  ASSERT_EQ(startSecond({"--toggle-ask"}), 0);
  ASSERT_TRUE(waitUntil([&] { return !windowsOf(app.processId(), "Ask").isEmpty(); }, 10000));
  QTest::qWait(500);

  quitWarningOfNothing(app, "Inbox");
}

// As a user starts it, with no renderer chosen: the welcome window's first
// picture on the screen already carries its sentences and its button, not
// the black of a window whose first frame is still being drawn.
TEST_F(ShellGuiTest, TheWelcomeWindowShowsItsWordsAsSoonAsItIsOnScreen) {
  kelvo::testing::FakeDaemon daemon((dir / "data/kelvod.sock").string());
  auto& app = *apps.emplace_back(std::make_unique<QProcess>());
  QProcessEnvironment env = environment();
  env.remove("QT_QUICK_BACKEND");
  app.setProcessEnvironment(env);
  app.start(ORVANE_EXECUTABLE, {});
  ASSERT_TRUE(app.waitForStarted());
  QStringList welcome;
  ASSERT_TRUE(waitUntil([&] { return !(welcome = windowsOf(app.processId(), "Welcome")).isEmpty(); }, 30000));
  QDir().mkpath("screenshots");
  run("import", {"-window", welcome[0], "screenshots/shell-welcome-first.png"});
  const QImage first("screenshots/shell-welcome-first.png");
  ASSERT_FALSE(first.isNull());
  // Light pixels in the band of the title and the sentence under it.
  int light = 0;
  for (int y = 300; y < 440 && y < first.height(); ++y)
    for (int x = 40; x < 600 && x < first.width(); ++x) light += first.pixelColor(x, y).lightness() > 128;
  EXPECT_GT(light, 300) << "the first picture of the window is blank";
}

TEST_F(ShellGuiTest, TheFirstStartHandlesItsOwnAskUrl) {
  setOnboarded();
  startFirst({"orvane://ask?dir=" + QString::fromStdString((dir / "project").string())});
  EXPECT_TRUE(waitUntil([&] { return !workspace().isEmpty(); }, 10000));
  EXPECT_EQ(workspace().toStdString(), (dir / "project").string());
}

// A same-user program sends one call of 70 MB. The service refuses it, and
// neither it nor the desktop's other calls on the app's connection stop:
// a second start right after is served as ever.
TEST_F(ShellGuiTest, ACallOf70MBIsRefusedAndTheNextStartIsServed) {
  setOnboarded();
  QProcess& app = startFirst();
  QDBusPendingCallWatcher huge(
      QDBusConnection::sessionBus().asyncCall(shellCall("OpenURL", {QString(70'000'000, u'a')}), 120000));
  ASSERT_TRUE(waitUntil([&] { return huge.isFinished(); }, 125000));
  EXPECT_EQ(huge.error().name(), "org.freedesktop.DBus.Error.InvalidArgs") << huge.error().message().toStdString();

  // A start whose call is not answered within 10 s gives up and fails.
  EXPECT_EQ(startSecond({"--toggle-ask"}), 0) << log.toStdString();
  const QDBusMessage reply = QDBusConnection::sessionBus().call(shellCall("ShowInbox"), QDBus::Block, 10000);
  EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  EXPECT_TRUE(waitUntil([&] { return windowsOf(app.processId(), "Inbox").size() == 1; }, 10000));
  EXPECT_FALSE(logged("Socket notifiers cannot be enabled or disabled from another thread")) << log.toStdString();
}

// A toggle is a state: a burst of them leaves the panel as the count says
// (hidden after an even number), however fast they come. (What the burst
// costs in memory: bench/app_shell_calls_bench.cpp.)
TEST_F(ShellGuiTest, ABurstOfTogglesEndsInTheStateTheCountSays) {
  setOnboarded();
  QProcess& app = startFirst();
  const auto burst = [&](int count) {
    std::vector<std::unique_ptr<QDBusPendingCallWatcher>> calls;
    for (int i = 0; i < count; ++i)
      calls.push_back(std::make_unique<QDBusPendingCallWatcher>(
          QDBusConnection::sessionBus().asyncCall(shellCall("ToggleAsk"), 60000)));
    for (auto& call : calls) {
      ASSERT_TRUE(waitUntil([&] { return call->isFinished(); }, 60000));
      ASSERT_FALSE(call->isError()) << call->error().message().toStdString();
    }
  };
  const auto askWindows = [&] { return windowsOf(app.processId(), "Ask").size(); };

  burst(4001);
  EXPECT_TRUE(waitUntil([&] { return askWindows() == 1; }, 10000)) << "4001 toggles: shown";
  burst(4000);
  QTest::qWait(1000);
  EXPECT_EQ(askWindows(), 1u) << "4000 more: still shown";
  burst(1);
  EXPECT_TRUE(waitUntil([&] { return askWindows() == 0; }, 10000)) << "one more: hidden";
  burst(2);
  QTest::qWait(1000);
  EXPECT_EQ(askWindows(), 0u) << "two more: still hidden";
}

// Links are logged: a line break or an escape in one shows as an escape,
// never as a line of its own or a colour, and names no folder.
TEST_F(ShellGuiTest, ALinkCannotForgeALogLine) {
  if (!logOnStderr()) GTEST_SKIP() << "the log goes to the journal here";
  setOnboarded();
  startFirst();
  ASSERT_EQ(startSecond({"orvane://ask?dir=/nonexistent%0Acom.marlet.orvane%20[app]%20FORGED%20LINE",
                         "orvane://ask?dir=/x%1B[31mred"}),
            0);
  ASSERT_TRUE(waitUntil([&] { return log.count("ask URL without a folder") == 2; }, 5000)) << log.toStdString();
  EXPECT_TRUE(logged("/nonexistent\\ncom.marlet.orvane [app] FORGED LINE holds a control character"))
      << log.toStdString();
  EXPECT_TRUE(logged("/x\\x1b[31mred holds a control character")) << log.toStdString();
  for (const QString& line : log.split(u'\n')) EXPECT_FALSE(line.startsWith("com.marlet.orvane [app] FORGED"));
  EXPECT_FALSE(log.contains(QChar(0x1b)));
}

unsigned modeOf(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A first start on a home that holds nothing yet: the folders of the
// configuration and the data root, made by the app and by the daemon it
// starts, and every file in them, are the user's alone.
TEST_F(ShellGuiTest, AFirstStartOnAFreshHomeMakesOnlyPrivateFoldersAndFiles) {
  const fs::path home = dir / "fresh";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  QProcessEnvironment env = environment();
  env.insert("HOME", QString::fromStdString(home.string()));
  for (const char* name : {"KELVO_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) env.remove(name);
  const fs::path root = home / ".local/share/Orvane";

  QProcess& app = *apps.emplace_back(std::make_unique<QProcess>());
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // A link names the folder for new asks, which the app remembers.
  app.start(ORVANE_EXECUTABLE, {"orvane://ask?dir=" + QString::fromStdString((dir / "project").string())});
  ASSERT_TRUE(app.waitForStarted());
  QStringList welcome;
  ASSERT_TRUE(waitUntil([&] { return !(welcome = windowsOf(app.processId(), "Welcome")).isEmpty(); }, 30000));
  // Connect starts the daemon, which makes the data root.
  run("xdotool", {"mousemove", "--window", welcome[0], "137", "549", "click", "1"});
  EXPECT_TRUE(waitUntil([&] { return fs::exists(root / "kelvod.sock"); }, 30000));
  app.terminate();
  ASSERT_TRUE(app.waitForFinished(10000));

  ASSERT_TRUE(fs::exists(home / ".config/Orvane/Orvane.conf"));
  std::vector<fs::path> made = {home / ".config", home / ".local", home / ".local/share"};
  for (const fs::path& top : {home / ".config/Orvane", root}) {
    made.push_back(top);
    for (const auto& entry : fs::recursive_directory_iterator(top)) made.push_back(entry.path());
  }
  for (const fs::path& path : made) {
    const fs::file_type type = fs::symlink_status(path).type();
    const unsigned expected = type == fs::file_type::directory ? 0700u : 0600u;
    EXPECT_EQ(modeOf(path), expected) << path;
  }
}

}  // namespace
}  // namespace orvane::shell
