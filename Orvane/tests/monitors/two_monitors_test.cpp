// Two monitors side by side (testing/gui_session.sh with
// GUI_SESSION_MONITORS=2: 1280x800 each, the left one primary, a window
// manager that keeps _NET_ACTIVE_WINDOW). The user works on the right one:
// the ask panel, a newly opened inbox and the heads-up strip appear there,
// not on the primary screen.
#include <QCursor>
#include <QGuiApplication>
#include <QProcess>
#include <QRasterWindow>
#include <QScreen>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Orvane/shell/main_screen.h"
#include "Orvane/strip/hud_controller.h"
#include "Orvane/strip/tests/agents.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/tests/wait.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

const QRect kLeft(0, 0, 1280, 800), kRight(1280, 0, 1280, 800);

// Where the X server has a window: "Position: X,Y (screen: 0)" and
// "Geometry: WxH"; nothing when xdotool cannot say.
QRect placeOf(const QString& window) {
  const QString said = testing::xdotool({"getwindowgeometry", window});
  const QStringList position = said.section("Position: ", 1).section(' ', 0, 0).split(',');
  const QStringList size = said.section("Geometry: ", 1).section('\n', 0, 0).split('x');
  if (position.size() != 2 || size.size() != 2) return {};
  return {position[0].toInt(), position[1].toInt(), size[0].toInt(), size[1].toInt()};
}

// A window of the test's own where the user types, made active by the window manager.
class WorkWindow : public QRasterWindow {
 public:
  explicit WorkWindow(const QRect& frame) : frame_(frame) {
    setTitle(QStringLiteral("Work"));
    setGeometry(frame);
    show();
    requestActivate();
  }
  // Active, and where it was put (below the window manager's title bar):
  // the window manager may place a new window first and move it to the
  // asked place only after activating it.
  bool active() const {
    if (testing::xdotool({"getactivewindow"}).toULongLong() != winId()) return false;
    const QRect at = placeOf(QString::number(winId()));
    return at.size() == frame_.size() && at.intersects(frame_);
  }
  // Said when it never gets there.
  std::string where() const {
    const QRect at = placeOf(QString::number(winId()));
    return "active " + testing::xdotool({"getactivewindow"}).trimmed().toStdString() + ", this " +
           std::to_string(winId()) + ", at " + std::to_string(at.x()) + "," + std::to_string(at.y()) + " " +
           std::to_string(at.width()) + "x" + std::to_string(at.height());
  }

 private:
  QRect frame_;

 protected:
  void paintEvent(QPaintEvent*) override {}
};

class TwoMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_COMPONENT("two monitors", QGuiApplication::screens().size() == 2,
                            "one screen; the test command runs this binary in testing/gui_session.sh with "
                            "GUI_SESSION_MONITORS=2");
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), kLeft);
  }
  static void pointAt(QPoint where) {
    QCursor::setPos(where);
    ASSERT_TRUE(waitUntil([&] { return QCursor::pos() == where; }, 5000));
  }
  static QRect frameOf(const QString& title) {
    QString window;
    if (!waitUntil(
            [&] {
              window = testing::xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}).section('\n', 0, 0);
              return !window.isEmpty();
            },
            30000))
      return {};
    return placeOf(window);
  }
};

TEST_F(TwoMonitors, TheMainScreenIsTheActiveWindowsThenThePointers) {
  QScreen* left = QGuiApplication::screens()[0];
  QScreen* right = QGuiApplication::screens()[1];
  {
    WorkWindow work(QRect(1500, 200, 400, 300));
    ASSERT_TRUE(waitUntil([&] { return work.active(); }, 10000)) << work.where();
    pointAt(QPoint(100, 100));
    EXPECT_EQ(shell::mainScreen(), right) << "the active window's screen comes before the pointer's";
  }
  // A window both screens show as much of: the pointer's screen.
  WorkWindow wide(QRect(640, 200, 1280, 300));
  ASSERT_TRUE(waitUntil([&] { return wide.active(); }, 10000)) << wide.where();
  pointAt(QPoint(2000, 400));
  EXPECT_EQ(shell::mainScreen(), right);
  pointAt(QPoint(300, 400));
  EXPECT_EQ(shell::mainScreen(), left);
}

TEST_F(TwoMonitors, TheStripSitsAtTheRightEdgeOfTheScreenTheUserWorksOn) {
  WorkWindow work(QRect(1500, 200, 400, 300));
  ASSERT_TRUE(waitUntil([&] { return work.active(); }, 10000)) << work.where();
  pointAt(QPoint(100, 100));
  HUDController hud;
  strip::testing::Fleet fleet;
  hud.update(fleet.add("a", kelvo::AgentPhase::working));
  ASSERT_TRUE(waitUntil([&] { return hud.view().isVisible(); }, 10000));
  EXPECT_EQ(hud.view().geometry(), HUDController::placement(kRight, 1));
  EXPECT_TRUE(waitUntil([&] { return frameOf("Orvane agents") == HUDController::placement(kRight, 1); }, 10000))
      << "on the server: " << testing::xdotool({"search", "--name", "^Orvane agents$"}).toStdString();
}

// The real app, as the user meets it: a terminal active on the right
// monitor, the pointer left on the primary one.
TEST_F(TwoMonitors, TheAskPanelAndANewInboxOpenOnTheScreenTheUserWorksOn) {
  WorkWindow work(QRect(1500, 200, 400, 300));
  ASSERT_TRUE(waitUntil([&] { return work.active(); }, 10000)) << work.where();
  pointAt(QPoint(100, 100));

  kelvo::testing::TempDir dir;
  fs::create_directories(dir / "config/Orvane");
  std::ofstream(dir / "config/Orvane/Orvane.conf") << "[General]\nonboarded=true\n";
  const QProcessEnvironment env = testing::appEnvironment(dir.path());
  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  app.start(ORVANE_EXECUTABLE, {});
  ASSERT_TRUE(app.waitForStarted());
  auto second = [&](const QStringList& arguments) {
    QProcess run;
    run.setProcessEnvironment(env);
    run.start(ORVANE_EXECUTABLE, arguments);
    if (run.waitForFinished(30000)) return run.exitCode() == 0;
    run.kill();
    run.waitForFinished();
    return false;
  };
  // The app holds its instance before it starts its daemon: a second start
  // then hands its request over.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "data/kelvod.sock"); }, 60000));
  ASSERT_TRUE(second({"--toggle-ask"}));
  const QRect panel = frameOf("Ask");
  EXPECT_TRUE(kRight.contains(panel)) << panel.x() << "," << panel.y() << " " << panel.width() << "x" << panel.height();
  EXPECT_EQ(panel.center().x(), kRight.center().x());

  work.requestActivate();
  ASSERT_TRUE(waitUntil([&] { return work.active(); }, 10000)) << work.where();
  ASSERT_TRUE(second({}));
  const QRect inbox = frameOf("Inbox");
  EXPECT_TRUE(kRight.contains(inbox.center())) << inbox.x() << "," << inbox.y();

  app.terminate();
  EXPECT_TRUE(app.waitForFinished(20000));
}

}  // namespace
}  // namespace orvane
