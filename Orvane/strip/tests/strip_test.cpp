// The strip's marks, geometry and click table, that an unchanged fleet
// does not redraw it, and that following the model change by change shows
// what the whole fleet makes.
#include "Orvane/strip/hud_controller.h"

#include <QSignalSpy>
#include <QTextDocument>
#include <QTest>

#include <gtest/gtest.h>

#include "Orvane/app_model.h"
#include "Orvane/strip/tests/agents.h"
#include "Orvane/tests/fed_model.h"
#include "Orvane/tests/fleet_events.h"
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

  controller.update({});
  EXPECT_FALSE(view.isVisible());
}

// Qt 6.4 can neither keep a Wayland window at the screen's edge nor keep it
// from taking the keyboard, so there the strip stays hidden whatever the
// fleet; elsewhere the same fleet shows it.
TEST(Strip, NativeWaylandNeverShowsTheStrip) {
  Fleet fleet;
  fleet.add("a", AgentPhase::needsYou);
  fleet.add("b", AgentPhase::working);
  const std::pair<QString, bool> cases[] = {
      {"wayland", false}, {"wayland-egl", false}, {"xcb", true}, {QGuiApplication::platformName(), true}};
  for (const auto& [platform, shown] : cases) {
    HUDController controller(nullptr, platform);
    controller.update(fleet.pointers());
    EXPECT_EQ(controller.view().isVisible(), shown) << platform.toStdString();
    controller.update(fleet.pointers());
    EXPECT_EQ(controller.view().isVisible(), shown) << platform.toStdString();
  }
}

// What a tool tip shows of its text: markup when it looks like markup, as
// QToolTip decides, else the text itself.
QString shownToolTip(const QString& tip) {
  if (!Qt::mightBeRichText(tip)) return tip;
  QTextDocument document;
  document.setHtml(tip);
  return document.toPlainText();
}

TEST(Strip, TheToolTipShowsTheTitlesAsWritten) {
  struct Case {
    std::vector<std::string> titles;
    QString shown;
  };
  const std::vector<Case> cases = {
      {{"Fix A & B"}, "Fix A & B, Idle"},
      {{"<b>bold</b> & co"}, "<b>bold</b> & co, Idle"},
      {{"a &amp; b"}, "a &amp; b, Idle"},
      {{"two  spaces"}, "two  spaces, Idle"},
      {{"Fix A & B", "x < y"}, "Fix A & B, Idle\nx < y, Idle"},
      {{"plain"}, "plain, Idle"},
  };
  for (const Case& c : cases) {
    HUDController controller;
    Fleet fleet;
    for (size_t i = 0; i < c.titles.size(); ++i) {
      fleet.add(std::string(1, static_cast<char>('a' + i)), AgentPhase::idle);
      fleet.agents.back().title = c.titles[i];
    }
    controller.update(fleet.pointers());
    EXPECT_EQ(shownToolTip(controller.view().toolTip()), c.shown) << c.shown.toStdString();
  }
}

// The pushed frames through a model that the strip follows as the app wires
// it; after each, the marks are those of the first 14 agents of the whole
// fleet. Idle agents fill the fleet past 14, so frames move agents across
// the last mark and happen below it.
TEST(Strip, EachEventLeavesTheMarksAsTheWholeFleetMakesThem) {
  fleet_testing::FedModel fed;
  AppModel& model = *fed.model;
  HUDController controller;
  QObject::connect(&model, &AppModel::stateChanged, &controller,
                   [&](const kelvo::FleetChange& change) { controller.follow(model.state(), change); });

  fleet_testing::Fleet fleet = fleet_testing::startingFleet();
  for (int i = 0; i < 12; ++i) {
    kelvo::Agent idle = fleet_testing::agent("idle-" + std::to_string(i), "Idle " + std::to_string(i));
    idle.updatedAt = fleet_testing::kNow - 40 * i;
    fleet.state.agents.emplace(idle.id, idle);
  }
  int64_t seq = 1;
  fleet.state.seq = seq;
  auto shown = [](const std::vector<strip::Mark>& marks) {
    std::vector<std::string> out;
    for (const strip::Mark& mark : marks) out.push_back(mark.id.rawValue + ": " + mark.label);
    return out;
  };
  auto check = [&] {
    std::vector<const kelvo::Agent*> agents = model.state().sortedAgents();
    ASSERT_GT(agents.size(), strip::kMostMarks);
    const std::vector<strip::Mark> expected = strip::marksFor(agents);
    EXPECT_EQ(shown(controller.view().marks()), shown(expected));
    EXPECT_TRUE(controller.view().marks() == expected) << "the phases";
    EXPECT_TRUE(controller.view().isVisible());
  };
  model.replaceState(fleet.state);
  check();
  for (const auto& c : fleet_testing::pushedFrames()) {
    SCOPED_TRACE(c.what);
    kelvo::ServerFrame frame = c.frame;
    if (auto* event = std::get_if<kelvo::FrameEvent>(&frame)) event->_0.seq = ++seq;
    model.apply(std::move(frame));
    check();
  }
  SCOPED_TRACE("a snapshot, then an event");
  fleet.state.seq = ++seq;
  model.replaceState(fleet.state);
  check();
  const kelvo::Event removed = kelvo::EventAgentRemoved{kelvo::AgentID("w-a")};
  model.apply(kelvo::FrameEvent{kelvo::Envelope{++seq, fleet_testing::kNow, removed}});
  check();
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

// Without a compositor the window keeps each mark with its halo and the
// spine, nothing beside them, and every pixel it keeps is opaque: nothing
// would blend a translucent one with the desktop.
TEST(Strip, WithoutACompositorTheWindowIsCutToOpaqueMarksAndSpine) {
  HUDController controller;
  HUDView& view = controller.view();
  Fleet fleet;
  for (AgentPhase phase : {AgentPhase::idle, AgentPhase::working, AgentPhase::needsYou, AgentPhase::done,
                           AgentPhase::failed})
    fleet.add(std::to_string(static_cast<int>(phase)), phase);
  controller.update(fleet.pointers());
  Theme theme;
  controller.setTheme(&theme);
  view.setComposited(false);
  const QRegion shape = view.mask();
  ASSERT_FALSE(shape.isEmpty());
  EXPECT_EQ(shape, view.shape());
  for (size_t i = 0; i < fleet.agents.size(); ++i) {
    SCOPED_TRACE(i);
    const int y = strip::centreY(i);
    EXPECT_TRUE(shape.contains(QPoint(strip::kCentreX, y)));
    EXPECT_FALSE(shape.contains(QPoint(1, y)));
    EXPECT_FALSE(shape.contains(QPoint(strip::kWidth - 2, y)));
    if (i + 1 < fleet.agents.size()) {
      EXPECT_TRUE(shape.contains(QPoint(strip::kCentreX, y + strip::kStep / 2))) << "the spine";
      EXPECT_FALSE(shape.contains(QPoint(strip::kCentreX + 4, y + strip::kStep / 2))) << "beside the spine";
    }
  }
  for (bool dark : {false, true}) {
    theme.setForcedDark(dark);
    const QImage image = view.grab().toImage();
    int translucent = 0;
    for (const QRect& r : shape)
      for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) translucent += image.pixelColor(x, y).alpha() != 255;
    EXPECT_EQ(translucent, 0) << (dark ? "dark" : "light");
    EXPECT_EQ(image.pixelColor(strip::kCentreX + 5, strip::centreY(2)), theme.inkPaper()) << "the halo";
  }

  view.setComposited(true);
  EXPECT_TRUE(view.mask().isEmpty());
  controller.setTheme(nullptr);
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
