// The strip's marks, geometry and click table, and that an unchanged fleet
// does not redraw it.
#include "Orvane/strip/hud_controller.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "Orvane/strip/tests/agents.h"
#include "Orvane/theme/theme.h"

namespace orvane {
namespace {

using kelvo::AgentPhase;
using strip::testing::Fleet;

TEST(Strip, HeightsAndMarkCentres) {
  EXPECT_EQ(strip::height(0), 30);
  EXPECT_EQ(strip::height(1), 30);
  EXPECT_EQ(strip::height(3), 66);
  EXPECT_EQ(strip::centreY(0), 12);
  EXPECT_EQ(strip::centreY(2), 48);
  EXPECT_EQ(HUDController::placement(QRect(0, 0, 1280, 800), 3), QRect(1258, 367, 22, 66));
  EXPECT_EQ(HUDController::placement(QRect(100, 24, 1000, 600), 1), QRect(1078, 309, 22, 30));
}

TEST(Strip, AClickPicksTheNearestMarkOrNone) {
  struct Case {
    double y;
    size_t marks;
    std::optional<size_t> index;
  } cases[] = {
      {20, 3, 0},             // 8 / 18 rounds to 0
      {3, 3, std::nullopt},   // -0.5 rounds away from zero, to -1
      {4, 3, 0},
      {21, 3, 1},             // 0.5 rounds to 1
      {38, 3, 1},             // between marks: the nearer
      {56.9, 3, 2},           // under 9 below the last centre
      {57, 3, std::nullopt},  // 9 below the last centre
      {12, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip::markAt(c.y, c.marks), c.index) << c.y;
}

TEST(Strip, MarksShowTheFirstFourteenWithTheirPhaseWords) {
  Fleet fleet;
  for (int i = 0; i < 20; ++i) fleet.add(std::to_string(i), AgentPhase::idle);
  const auto marks = strip::marksFor(fleet.pointers());
  ASSERT_EQ(marks.size(), 14u);
  EXPECT_EQ(marks.back().id.rawValue, "13");

  Fleet two;
  two.add("a", AgentPhase::working);
  two.add("b", AgentPhase::idle);
  const auto labelled = strip::marksFor(two.pointers());
  EXPECT_EQ(strip::accessibleLabel(labelled), "Task a, Working; Task b, Idle");
  EXPECT_EQ(strip::toolTip(labelled), "Task a, Working\nTask b, Idle");
  EXPECT_EQ(strip::accessibleLabel({}), "No agents");
}

TEST(Strip, OnlyChangedMarksRedrawAndTheRingBreathesUnlessMotionIsReduced) {
  HUDController controller;
  HUDView& view = controller.view();
  Fleet fleet;
  fleet.add("a", AgentPhase::working);
  controller.update(fleet.pointers());
  const int after = view.rebuilds();
  EXPECT_TRUE(view.breathing());
  controller.update(fleet.pointers());
  EXPECT_EQ(view.rebuilds(), after);

  controller.setReduceMotion(true);
  EXPECT_FALSE(view.breathing());
  controller.setReduceMotion(false);
  EXPECT_TRUE(view.breathing());

  fleet.agents.front().openQuestion = kelvo::QuestionID("q");  // working -> needs you
  controller.update(fleet.pointers());
  EXPECT_EQ(view.rebuilds(), after + 3);
  EXPECT_FALSE(view.breathing());
  EXPECT_EQ(view.accessibleName(), "Task a, Needs you");

  // A title that looks like markup is shown as written.
  fleet.agents.front().title = "<b>bold</b> & co";
  controller.update(fleet.pointers());
  EXPECT_EQ(view.toolTip(), "&lt;b&gt;bold&lt;/b&gt; &amp; co, Needs you");

  controller.update({});
  EXPECT_FALSE(view.isVisible());
}

TEST(Strip, AClickReportsTheMarksAgentOrNone) {
  HUDController controller;
  Fleet fleet;
  fleet.add("a", AgentPhase::idle);
  fleet.add("b", AgentPhase::done);
  controller.update(fleet.pointers());
  QSignalSpy clicked(&controller, &HUDController::clicked);
  QTest::mouseClick(&controller.view(), Qt::LeftButton, {}, QPoint(11, 30));
  QTest::mouseClick(&controller.view(), Qt::LeftButton, {}, QPoint(11, 2));
  ASSERT_EQ(clicked.count(), 2);
  EXPECT_EQ(clicked.at(0).at(0).toString(), "b");
  EXPECT_EQ(clicked.at(1).at(0).toString(), "");
}

TEST(Strip, MarksTakeTheThemesInkAndRedrawWhenItTurns) {
  HUDController controller;
  HUDView& view = controller.view();
  Fleet fleet;
  fleet.add("a", AgentPhase::needsYou);
  controller.update(fleet.pointers());
  Theme theme;
  theme.setForcedDark(true);
  controller.setTheme(&theme);
  const QPoint centre(strip::kCentreX, strip::centreY(0));
  EXPECT_EQ(view.ink(), theme.inkPrimary());
  EXPECT_GT(view.grab().toImage().pixelColor(centre).lightness(), 200) << "light ink of the dark appearance";

  const int before = view.rebuilds();
  theme.setForcedDark(false);
  EXPECT_EQ(view.rebuilds(), before + 1);
  EXPECT_LT(view.grab().toImage().pixelColor(centre).lightness(), 80) << "dark ink of the light appearance";
  controller.setTheme(nullptr);
}

}  // namespace
}  // namespace orvane
