// The strip on a real X server: where it sits on the screen, that it takes
// no focus, and what a screenshot of the screen shows at a mark's centre.
// The screenshot goes to build/artifacts/strip.png.
#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "Orvane/strip/hud_controller.h"
#include "Orvane/strip/tests/agents.h"
#include "testing/component.h"

namespace orvane {
namespace {

using kelvo::AgentPhase;

TEST(StripWindow, SitsAtTheRightEdgeAndDrawsItsMarks) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  HUDController controller;
  // A light ink, so the marks show on the black of a desktop without a compositor.
  QPalette palette = controller.view().palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  controller.view().setPalette(palette);

  strip::testing::Fleet fleet;
  fleet.add("a", AgentPhase::idle);
  fleet.add("b", AgentPhase::needsYou);
  fleet.add("c", AgentPhase::working);
  controller.update(fleet.pointers());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller.view()));
  QTest::qWait(200);

  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect available = screen->availableGeometry();
  const QRect frame = controller.view().frameGeometry();
  EXPECT_EQ(frame, QRect(available.right() + 1 - 22, available.y() + (available.height() - 66) / 2, 22, 66));
  EXPECT_FALSE(controller.view().isActiveWindow());

  const QImage shot = screen->grabWindow(0).toImage();
  QDir().mkpath(ARTIFACT_DIR);
  shot.save(ARTIFACT_DIR "/strip.png");
  const QPoint needsYou = frame.topLeft() + QPoint(strip::kCentreX, strip::centreY(1));
  const QColor centre = shot.pixelColor(needsYou);
  EXPECT_GT(centre.lightness(), 200) << centre.name().toStdString();
  // Between marks the ground shows through, save for the faint spine.
  const QColor between = shot.pixelColor(frame.topLeft() + QPoint(3, strip::centreY(1)));
  EXPECT_LT(between.lightness(), 60) << between.name().toStdString();
}

}  // namespace
}  // namespace orvane
