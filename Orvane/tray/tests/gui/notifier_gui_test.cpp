// Whether the app counts as active, under a real window manager (openbox):
// once one of its windows has had the keyboard and is then closed, hidden
// or minimised, and another program is in front, a question posts a
// notification again. The notification server is the stand-in on a
// private bus.
#include <QGuiApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "Orvane/tests/support/xdotool.h"
#include "Orvane/tests/wait.h"
#include "Orvane/tray/notifier.h"
#include "Orvane/tray/tests/fake_notifications.h"
#include "Orvane/tray/tests/fleet.h"
#include "Orvane/user_defaults.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

using kelvo::AgentPhase;
using testing::xdotool;

struct Away {
  const char* name;
  std::function<void(QQuickWindow&)> leave;
  friend void PrintTo(const Away& away, std::ostream* out) { *out << away.name; }
};

class NotifierOnX : public ::testing::TestWithParam<Away> {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_X_KEYS();
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    ASSERT_TRUE(server.registerObject(Notifier::kPath, &fake, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService(Notifier::kService));
  }
  void TearDown() override {
    if (other.state() != QProcess::NotRunning) {
      other.kill();
      other.waitForFinished();
    }
  }

  // Another program's window, given the keyboard by the window manager.
  void otherProgramInFront() {
    if (other.state() == QProcess::NotRunning) {
      other.start("xmessage", {"-name", "another", "-geometry", "+20+20", "another application"});
      ASSERT_TRUE(other.waitForStarted());
    }
    QString id;
    ASSERT_TRUE(waitUntil([&] { return !(id = xdotool({"search", "--name", "^another$"})).isEmpty(); }, 5000));
    xdotool({"windowactivate", "--sync", id.section('\n', 0, 0)});
    ASSERT_TRUE(testing::keyboardOn("another"));
  }
  // A question posts one more notification than before, within `limitMs`.
  bool posts(Notifier& notifier, const char* agent, int limitMs = 3000) {
    const size_t before = fake.calls.size();
    notifier.post(orvane::testing::agent(agent, "Asks", AgentPhase::needsYou), true);
    return waitUntil([&] { return fake.calls.size() > before; }, limitMs);
  }

  kelvo::testing::PrivateBus bus;
  QDBusConnection server = bus.connect();
  FakeNotifications fake{server};
  kelvo::testing::TempDir dir;
  UserDefaults defaults{QString::fromStdString((dir / "Orvane.conf").string())};
  QProcess other;
};

TEST_P(NotifierOnX, AQuestionPostsOnceTheWindowIsAwayAndAnotherProgramIsInFront) {
  Notifier notifier(defaults, bus.connect());  // the application's own state
  QQuickWindow window;
  window.setTitle("Orvane window");
  window.resize(300, 200);
  window.show();
  ASSERT_TRUE(waitUntil([&] { return window.isExposed(); }, 5000));
  xdotool({"windowactivate", "--sync", QString::number(window.winId())});
  ASSERT_TRUE(testing::keyboardOn("Orvane window"));
  ASSERT_TRUE(waitUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 5000));
  EXPECT_FALSE(posts(notifier, "in-front", 300)) << "the app in front posts nothing";

  GetParam().leave(window);
  ASSERT_TRUE(waitUntil([&] { return !window.isVisible() || window.windowStates() & Qt::WindowMinimized; }, 5000));
  otherProgramInFront();
  EXPECT_TRUE(posts(notifier, "first")) << GetParam().name << ", application state "
                                        << QGuiApplication::applicationState();
  // And every later question, not only the first.
  EXPECT_TRUE(posts(notifier, "second"));
}

INSTANTIATE_TEST_SUITE_P(Away, NotifierOnX,
                         ::testing::Values(Away{"closed",
                                                [](QQuickWindow& w) { w.close(); }},  // Ctrl+W, the title bar's close
                                           Away{"hidden", [](QQuickWindow& w) { w.hide(); }},  // Ctrl+H
                                           Away{"minimised",
                                                [](QQuickWindow& w) {
                                                  xdotool({"windowminimize", "--sync", QString::number(w.winId())});
                                                }}),
                         [](const ::testing::TestParamInfo<Away>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane
