// The strip on a real X server: where it sits on the screen, that it takes
// no focus, and what a screenshot of the screen shows around its marks on a
// desktop that is not black, without a compositor and with one. The
// screenshots go to build/artifacts/strip-*.png.
#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include "Orvane/strip/hud_controller.h"
#include "Orvane/strip/tests/agents.h"
#include "Orvane/tests/support/contrast.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/theme/theme.h"
#include "testing/component.h"

namespace orvane {
namespace {

using kelvo::AgentPhase;

void setRoot(const QString& colour) { QProcess::execute("xsetroot", {"-solid", colour}); }

using orvane::testing::contrast;

int distance(const QColor& a, const QColor& b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

class StripWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                            "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
    KELVO_REQUIRE_COMPONENT("xsetroot", QProcess::execute("xsetroot", {"-version"}) >= 0,
                            "scripts/setup.sh installs x11-xserver-utils");
    fleet.add("a", AgentPhase::idle);
    fleet.add("b", AgentPhase::needsYou);
    fleet.add("c", AgentPhase::working);
    controller.setTheme(&theme);
  }
  void TearDown() override {
    if (compositor.state() != QProcess::NotRunning) {
      compositor.terminate();
      compositor.waitForFinished(5000);
    }
    setRoot("black");
  }

  QImage shot(const char* name) {
    QTest::qWait(300);
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    QDir().mkpath(ARTIFACT_DIR);
    image.save(QStringLiteral(ARTIFACT_DIR "/strip-%1.png").arg(QLatin1String(name)));
    return image;
  }

  Theme theme;
  HUDController controller;
  strip::testing::Fleet fleet;
  QProcess compositor;
};

TEST_F(StripWindow, SitsAtTheRightEdgeAndTakesNoFocus) {
  controller.update(fleet.pointers());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller.view()));
  QTest::qWait(200);
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(controller.view().frameGeometry(),
            QRect(available.right() + 1 - 22, available.y() + (available.height() - 66) / 2, 22, 66));
  EXPECT_FALSE(controller.view().isActiveWindow());
}

// The strip is never the active window: resting the pointer on a mark
// shows the marks' labels while another application's window is active.
TEST_F(StripWindow, ItsToolTipShowsOnHoverWhileAnotherApplicationIsActive) {
  using orvane::testing::xdotool;
  KELVO_REQUIRE_COMPONENT("xdotool", QProcess::execute("xdotool", {"version"}) == 0, "scripts/setup.sh installs it");
  QProcess other;
  other.start("xmessage", {"-name", "another", "-geometry", "+20+20", "another application"});
  ASSERT_TRUE(other.waitForStarted());
  struct Ended {
    QProcess& p;
    ~Ended() {
      xdotool({"mousemove", "--sync", "10", "10"});
      p.kill();
      p.waitForFinished(5000);
    }
  } ended{other};
  QString id;
  const auto found = [&] { return !(id = xdotool({"search", "--onlyvisible", "--name", "^another$"})).isEmpty(); };
  ASSERT_TRUE(QTest::qWaitFor(found, 5000));
  xdotool({"windowactivate", "--sync", id.section(u'\n', 0, 0)});
  // A title as long as a task's: Qt would wrap it.
  fleet.add("d to add proration to the billing export", AgentPhase::done);
  controller.update(fleet.pointers());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller.view()));
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeWindow() == nullptr; }, 5000));

  const QPoint mark = controller.view().frameGeometry().topLeft() + QPoint(strip::kCentreX, strip::centreY(1));
  xdotool({"mousemove", "--sync", QString::number(mark.x() - 1), QString::number(mark.y())});
  xdotool({"mousemove", "--sync", QString::number(mark.x()), QString::number(mark.y())});
  ASSERT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }, 5000)) << "no tool tip over the mark";
  EXPECT_TRUE(QToolTip::text().contains("Task b, ")) << QToolTip::text().toStdString();
  // The tip is on the screen, not only a widget Qt thinks shown: the
  // server's own picture has the tip's ground where the tip is.
  QWidget* tip = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
  ASSERT_NE(tip, nullptr);
  const QImage image = shot("tool-tip");
  const QColor seen = image.pixelColor(tip->geometry().topLeft() + QPoint(2, 2));
  EXPECT_LE(distance(seen, tip->palette().color(QPalette::ToolTipBase)), 8) << seen.name().toStdString();
  // Beside the strip, not over its marks, and one whole line per agent.
  const QRect strip = controller.view().frameGeometry();
  EXPECT_FALSE(tip->geometry().intersects(strip)) << "tip at " << tip->geometry().x() << "," << tip->geometry().y();
  EXPECT_LE(tip->geometry().right(), strip.left()) << "the strip sits at the right edge";
  const int lines = static_cast<int>(fleet.agents.size());
  EXPECT_LT(tip->height(), (lines + 1) * QFontMetrics(tip->font()).lineSpacing()) << tip->height() << " px";
}

// On a desktop of each colour and in each theme: between the marks the
// desktop itself shows, and the disc of the agent that needs the user stands
// out from the halo around it. A compositor started later takes the cut away;
// one that ends brings it back.
TEST_F(StripWindow, WithoutACompositorTheDesktopShowsBetweenMarksThatStandOut) {
  controller.update(fleet.pointers());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller.view()));
  if (controller.view().composited()) GTEST_SKIP() << "a compositing manager runs on this display";
  const QRect frame = controller.view().frameGeometry();
  const QPoint needsYou = frame.topLeft() + QPoint(strip::kCentreX, strip::centreY(1));
  const QPoint halo = needsYou + QPoint(5, 0);
  const QPoint between = frame.topLeft() + QPoint(3, strip::centreY(1));
  const QPoint beyond = frame.topLeft() + QPoint(strip::kCentreX + 6, (strip::centreY(0) + strip::centreY(1)) / 2);

  struct Case {
    const char* desktop;
    bool dark;
  };
  for (const Case& c : {Case{"#7a8a9a", false}, Case{"#7a8a9a", true}, Case{"#f2f2f2", true}, Case{"#202020", false}}) {
    SCOPED_TRACE(std::string(c.desktop) + (c.dark ? " dark" : " light"));
    setRoot(QString::fromLatin1(c.desktop));
    theme.setForcedDark(c.dark);
    controller.view().update();
    const QImage image = shot(c.dark ? "dark" : "light");
    ASSERT_EQ(theme.dark(), c.dark) << "the session's desktop is light";
    const QColor desktop(QString::fromLatin1(c.desktop));
    EXPECT_LE(distance(image.pixelColor(between), desktop), 2) << image.pixelColor(between).name().toStdString();
    EXPECT_LE(distance(image.pixelColor(beyond), desktop), 2) << image.pixelColor(beyond).name().toStdString();
    const QColor disc = image.pixelColor(needsYou), ground = image.pixelColor(halo);
    EXPECT_GE(contrast(disc, ground), 4.5) << disc.name().toStdString() << " on " << ground.name().toStdString();
  }

  compositor.start("xcompmgr", {});
  ASSERT_TRUE(compositor.waitForStarted());
  EXPECT_TRUE(QTest::qWaitFor([&] { return controller.view().composited(); }, 5000));
  EXPECT_TRUE(controller.view().mask().isEmpty());
  compositor.terminate();
  compositor.waitForFinished(5000);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.view().composited(); }, 5000));
  EXPECT_FALSE(controller.view().mask().isEmpty());
}

}  // namespace
}  // namespace orvane
