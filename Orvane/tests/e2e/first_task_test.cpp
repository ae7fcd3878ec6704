// The whole road as a person walks it: the built Orvane on the X server of
// testing/gui_session.sh, starting the built kelvod as its child, which runs
// the real Claude Code against the fake model API. App, daemon, tool and fake
// share one loopback-only namespace (netns-run.sh); the X server is reached
// through its socket file (abstract sockets stay in their network namespace),
// and the namespace brings its own session bus. The test drives only the
// keyboard, the mouse and the hot key; it reads the journal and the task
// folder to confirm what the screens show.
// Screenshots land in screenshots/e2e-*.png beside the test.
#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Orvane/tests/held_keys.h"
#include "Orvane/tests/wait.h"
#include "testing/component.h"
#include "testing/real_tool.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kelvo::testing::ToolResult;
using kelvo::testing::ToolRun;
using kelvo::testing::ToolSandbox;

constexpr const char* kTask = "Write hello.txt saying hello";
constexpr const char* kSecondTask = "Now say what you wrote";
constexpr const char* kFirstSummary = "Wrote hello.txt with a greeting.";
constexpr const char* kSecondSummary = "It says hello from the fake model.";

QString run(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  process.waitForFinished(20000);
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString xdo(const QStringList& args) { return run("xdotool", args); }

// The one visible window titled exactly `title`, or none.
QString windowNamed(const QString& title) {
  const QString out = xdo({"search", "--all", "--onlyvisible", "--name", "^" + title + "$"});
  return out.contains(u'\n') ? QString() : out;
}

QString focusedName() { return xdo({"getwindowfocus", "getwindowname"}); }

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FirstTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                            "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
    KELVO_REQUIRE_COMPONENT("xdotool", !QStandardPaths::findExecutable("xdotool").isEmpty(),
                            "xdotool drives the windows (scripts/setup.sh installs it)");
    KELVO_REQUIRE_COMPONENT("dbus-run-session", fs::exists("/usr/bin/dbus-run-session"),
                            "the app's namespace brings its own session bus");
    KELVO_REQUIRE_COMPONENT("netns", kelvo::testing::loopbackNamespaceAvailable(),
                            "unshare cannot make a loopback-only namespace here (it needs root)");
    auto bin = kelvo::testing::realToolsBin();
    KELVO_REQUIRE_COMPONENT("realtools", bin.has_value(),
                            "KELVO_REALTOOLS_BIN is unset; scripts/test.sh sets it from testing/realtools/install.sh");
    sandbox_.emplace(*bin);
    sandbox_->installClaudeForDaemon();
    for (const char* dir : {"data", "config", "cache", "share", "runtime"}) {
      fs::create_directories(root() / dir);
      fs::permissions(root() / dir, fs::perms::owner_all);
    }
    QDir().mkpath("screenshots");
    keepDisplay();
    // A key left down on the X server, as an earlier test on a shared one
    // can leave it, drops its next press here: a letter of the task, or Ctrl+Q.
    ASSERT_EQ(keysHeldDown(), std::vector<int>{}) << "key codes left down on the X server before this test";
  }

  // Another X server started on this machine in a network namespace of its own
  // takes a display number whose abstract socket it cannot see, replacing our
  // server's socket file in /tmp/.X11-unix. A hard link to the file, mounted in
  // its place inside the app's namespace, keeps the app on our server.
  void keepDisplay() {
    const QString display = qEnvironmentVariable("DISPLAY");
    if (!display.startsWith(u':')) return;
    const std::string number = display.mid(1).section(u'.', 0, 0).toStdString();
    std::error_code ec;
    fs::create_directories(root() / "x11");
    fs::create_hard_link("/tmp/.X11-unix/X" + number, root() / "x11" / ("X" + number), ec);
    if (!ec) display_ = root() / "x11";
  }

  void TearDown() override {
    if (app_.valid() && app_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // A failed step leaves the app up: Ctrl+Q on whatever has the focus, and
      // the runner's time-out behind it.
      xdo({"key", "ctrl+q"});
      if (app_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ADD_FAILURE() << "the app stayed";
    }
    if (sandbox_) {
      EXPECT_EQ(keysHeldDown(), std::vector<int>{}) << "key codes left down on the X server";
    }
  }

  fs::path root() const { return sandbox_->home().parent_path(); }
  fs::path data() const { return root() / "data"; }

  // Starts the app in a fresh loopback-only namespace beside the fake API.
  void startApp() {
    ++runs_;
    scratch_ = root() / ("app-" + std::to_string(runs_));
    ToolRun r;
    r.argv = {"/usr/bin/dbus-run-session", "--", ORVANE_EXECUTABLE};
    r.env = {{"PATH", "/usr/bin:/bin"},
             {"HOME", sandbox_->home().string()},
             {"USER", "dev"},
             {"LANG", "C.UTF-8"},
             {"SHELL", "/bin/sh"},
             {"DISPLAY", qEnvironmentVariable("DISPLAY").toStdString()},
             {"QT_QUICK_BACKEND", "software"},
             {"KELVO_HOME", data().string()},
             {"XDG_CONFIG_HOME", (root() / "config").string()},
             {"XDG_CACHE_HOME", (root() / "cache").string()},
             {"XDG_DATA_HOME", (root() / "share").string()},
             {"XDG_RUNTIME_DIR", (root() / "runtime").string()}};
    r.cwd = sandbox_->home();
    r.timeoutSeconds = 150;
    r.leftovers = scratch_ / "leftovers";
    if (display_) r.binds = {{*display_, "/tmp/.X11-unix"}};
    // The first task writes a file (one permission), then sums up; the
    // second instruction is answered with text alone. Each reply counts
    // enough tokens for the week's price to show in cents.
    const Json usage = {{"input", 150000}, {"output", 8000}};
    auto reply = [&](Json answer) {
      answer["usage"] = usage;
      return answer;
    };
    r.script = kelvo::testing::fake::script(
        {reply(kelvo::testing::fake::tool("Write", {{"file_path", "hello.txt"}, {"content", "hello from the fake model\n"}})),
         reply(kelvo::testing::fake::text(kFirstSummary)), reply(kelvo::testing::fake::text(kSecondSummary))});
    app_ = std::async(std::launch::async, [r, scratch = scratch_] {
      return kelvo::testing::runInLoopbackNamespace(r, scratch);
    });
  }

  // Waits for the app to end; what it printed goes into failures.
  ToolResult appEnded(int seconds) {
    if (app_.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
      shoot("not-quit");
      ADD_FAILURE() << "the app did not quit; in front: " << focusedName().toStdString() << "\n"
                    << run("ps", {"-eo", "pid,args"}).toStdString() << "\n" << appLog();
      return {};
    }
    return app_.get();
  }

  std::string appLog() const { return readAll(scratch_ / "stderr"); }

  // A visible window titled `title`, within `ms`.
  QString waitForWindow(const QString& title, int ms = 30000) {
    QString window;
    waitUntil([&] { return !(window = windowNamed(title)).isEmpty(); }, ms);
    EXPECT_FALSE(window.isEmpty()) << "no window " << title.toStdString() << "\n" << appLog();
    return window;
  }

  // The window's pixels as drawn now (raw RGB).
  std::string pixelsOf(const QString& window) {
    const fs::path file = scratch_ / "pixels.rgb";
    run("import", {"-window", window, "-depth", "8", QString::fromStdString(file.string())});
    return readAll(file);
  }

  void shoot(const QString& name, const QString& window = "root") {
    run("import", {"-window", window, "screenshots/e2e-" + QString::number(++shots_).rightJustified(2, u'0') + "-" +
                                          name + ".png"});
  }

  // The journal's events, in order.
  std::vector<Json> journal() const {
    std::vector<Json> out;
    std::istringstream in(readAll(data() / "journal.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto event = Json::parse(line, nullptr, false);
      if (!event.is_discarded()) out.push_back(std::move(event));
    }
    return out;
  }
  // How many events named `name` the journal holds.
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : journal()) n += e.contains("event") && e["event"].contains(name);
    return n;
  }
  Json last(const std::string& name) const {
    Json found;
    for (const auto& e : journal())
      if (e.contains("event") && e["event"].contains(name)) found = e["event"][name];
    return found;
  }
  bool journalHolds(const std::string& text) const { return readAll(data() / "journal.jsonl").find(text) != std::string::npos; }

  // The tool's session ids its model requests carried, this run.
  std::set<std::string> sessionsAsked() {
    std::set<std::string> out;
    std::istringstream in(readAll(scratch_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      const auto request = Json::parse(line, nullptr, false);
      if (request.is_discarded() || request.value("method", "") != "POST") continue;
      out.insert(request["headers"].value("x-claude-code-session-id", ""));
    }
    return out;
  }

  // The tray icon sits in the tray host's top right corner; a click opens its menu.
  void openTrayMenu() {
    xdo({"mousemove", "1268", "16", "click", "1"});
    QTest::qWait(700);
  }

  // The log goes to the journal where there is one; here it is standard error.
  static bool logOnStderr() { return !fs::exists("/run/systemd/journal/socket"); }

  // The task folder the daemon made, found by the file the tool wrote.
  std::optional<fs::path> written() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "hello.txt") return it->path();
    return std::nullopt;
  }

  std::optional<ToolSandbox> sandbox_;
  std::future<ToolResult> app_;
  fs::path scratch_;
  int runs_ = 0;
  int shots_ = 0;
  std::optional<fs::path> display_;
};

TEST_F(FirstTaskTest, AFirstTaskFromWelcomeToRestart) {
  startApp();

  // The first start shows the welcome window; Connect starts the daemon and
  // the agents page lists what it found; Start ends the first run.
  QString welcome = waitForWindow("Welcome", 60000);
  ASSERT_FALSE(welcome.isEmpty());
  shoot("welcome", welcome);
  xdo({"mousemove", "--window", welcome, "137", "549", "click", "1"});
  ASSERT_TRUE(waitUntil([&] { return fs::exists(data() / "kelvod.sock"); }, 30000)) << appLog();
  QTest::qWait(4000);
  shoot("agents", welcome);
  // Start shows once the tools are checked; a person clicks again until then.
  for (int i = 0; i < 40 && !windowNamed("Welcome").isEmpty(); ++i) {
    xdo({"mousemove", "--window", welcome, "89", "573", "click", "1"});
    QTest::qWait(1000);
  }
  ASSERT_TRUE(windowNamed("Welcome").isEmpty()) << appLog();

  // The hot key opens the ask panel; the task goes with Return.
  if (!waitUntil([&] { return focusedName() == "Ask"; }, 5000)) xdo({"key", "alt+space"});
  ASSERT_TRUE(waitUntil([&] { return focusedName() == "Ask"; }, 10000)) << focusedName().toStdString() << "\n"
                                                                        << appLog();
  xdo({"key", "Escape"});
  ASSERT_TRUE(waitUntil([&] { return windowNamed("Ask").isEmpty(); }, 5000));
  xdo({"key", "alt+space"});
  ASSERT_TRUE(waitUntil([&] { return focusedName() == "Ask"; }, 10000))
      << focusedName().toStdString() << "\n" << run("xlsclients", {"-l"}).toStdString() << "\n" << appLog();
  xdo({"type", "--delay", "30", kTask});
  shoot("ask", windowNamed("Ask"));
  xdo({"key", "Return"});

  // The strip shows the working agent; the tool's permission request
  // becomes a card, and the tray's count and menu follow.
  const QString strip = waitForWindow("Orvane agents");
  ASSERT_TRUE(waitUntil([&] { return count("turnStarted") == 1u; }, 30000)) << appLog();
  shoot("strip-working", strip);
  ASSERT_TRUE(waitUntil([&] { return count("questionOpened") == 1u; }, 60000)) << appLog();
  QTest::qWait(500);
  shoot("strip-asking", strip);
  openTrayMenu();
  shoot("tray-asking");
  xdo({"key", "Escape"});
  // On the first mark's centre: without a compositor the window is cut to
  // its marks, and a click beside one reaches the desktop.
  xdo({"mousemove", "--window", strip, "11", "12", "click", "1"});
  const QString inbox = waitForWindow("Inbox");
  ASSERT_FALSE(inbox.isEmpty());
  QTest::qWait(1000);
  shoot("permission", inbox);

  // 1 allows; Ctrl+Z within the undo window takes it back.
  // One xdotool call for both keys: two would each take a start-up, which a
  // loaded machine can stretch past the 2 s window.
  xdo({"windowactivate", "--sync", inbox});
  xdo({"key", "--delay", "250", "1", "ctrl+z"});
  QTest::qWait(4000);
  shoot("undone", inbox);
  EXPECT_EQ(count("answerQueued"), 1u);
  EXPECT_EQ(count("answerUndone"), 1u);
  EXPECT_EQ(count("questionClosed"), 0u);
  EXPECT_FALSE(written());

  // Allowed again and left alone, the answer goes and the file is written.
  xdo({"key", "1"});
  ASSERT_TRUE(waitUntil([&] { return written().has_value(); }, 30000)) << appLog();
  EXPECT_EQ(readAll(*written()), "hello from the fake model\n");
  EXPECT_EQ(count("questionClosed"), 1u);
  ASSERT_TRUE(waitUntil([&] { return count("turnEnded") == 1u; }, 30000)) << appLog();
  QTest::qWait(1000);
  shoot("result", inbox);
  const Json firstEnd = last("turnEnded");
  EXPECT_NE(firstEnd.dump().find(kFirstSummary), std::string::npos) << firstEnd;
  EXPECT_GT(firstEnd["outcome"].value("reportedCostUSD", 0.0), 0.0) << firstEnd;

  // R opens the continue field on the result; the second instruction goes
  // to the same agent and the tool's same session.
  // Typing waits until the field is drawn: a loaded machine can take longer
  // than any fixed pause, and keys typed before it has the keyboard go to the
  // inbox's own key map.
  const std::string beforeContinue = pixelsOf(inbox);
  xdo({"key", "r"});
  ASSERT_TRUE(waitUntil([&] { return pixelsOf(inbox) != beforeContinue; }, 15000)) << "R opened no continue field\n"
                                                                                   << appLog();
  QTest::qWait(300);
  xdo({"type", "--delay", "30", kSecondTask});
  shoot("continue", inbox);
  xdo({"key", "Return"});
  ASSERT_TRUE(waitUntil([&] { return count("turnEnded") == 2u; }, 60000)) << appLog();
  QTest::qWait(1000);
  shoot("second-result", inbox);
  EXPECT_TRUE(journalHolds(kSecondSummary));
  EXPECT_EQ(count("agentCreated"), 1u);
  const auto sessions = sessionsAsked();
  ASSERT_EQ(sessions.size(), 1u) << "every model request in one session";
  EXPECT_FALSE(sessions.begin()->empty());

  // Ctrl+Q quits, and the daemon and the tool go with the app.
  const size_t events = journal().size();
  xdo({"windowactivate", "--sync", inbox});
  xdo({"key", "ctrl+q"});
  const ToolResult first = appEnded(60);
  EXPECT_EQ(first.exitCode, 0) << appLog();
  EXPECT_EQ(readAll(scratch_ / "leftovers"), "") << "left running after the app quit";

  // The next start replays the journal: no welcome, the same fleet, and
  // the inbox (opened from the tray's menu) holding the same result.
  startApp();
  // The tray icon is there once the app is; its log says when it has the fleet.
  if (logOnStderr()) {
    ASSERT_TRUE(waitUntil([&] { return appLog().find("connected to the daemon: 1 agents, 0 open questions") !=
                                       std::string::npos; }, 60000))
        << appLog();
  } else {
    QTest::qWait(15000);
  }
  EXPECT_TRUE(windowNamed("Welcome").isEmpty());
  openTrayMenu();
  shoot("tray-restarted");
  xdo({"key", "Down", "Down", "Return"});
  const QString again = waitForWindow("Inbox");
  QTest::qWait(1000);
  shoot("restarted", again);
  EXPECT_EQ(journal().size(), events) << "nothing happened on the way back";

  // E clears the result, which the journal keeps.
  xdo({"windowactivate", "--sync", again});
  xdo({"key", "e"});
  ASSERT_TRUE(waitUntil([&] { return count("agentSeen") == 1u; }, 10000)) << appLog();
  QTest::qWait(500);
  shoot("cleared", again);

  // The tray menu's last item quits.
  openTrayMenu();
  xdo({"key", "Up", "Return"});
  const ToolResult second = appEnded(60);
  EXPECT_EQ(second.exitCode, 0) << appLog();
  EXPECT_EQ(readAll(scratch_ / "leftovers"), "") << "left running after the app quit";
}

}  // namespace
}  // namespace orvane
