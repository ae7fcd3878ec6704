// The status item on a real X server with a tray host (trayer, from
// testing/gui_session.sh): the icon docks, what the screen shows is the
// painted icon, and a click opens the menu. Screenshots are kept under the
// build folder (screenshots/).
#include "Orvane/tray/status_item.h"

#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include "Orvane/tests/support/model_services.h"
#include "Orvane/tray/status_icon.h"
#include "Orvane/tray/tests/fleet.h"
#include "Orvane/tray/tests/gui/docked.h"
#include "testing/component.h"

namespace orvane {
namespace {

using kelvo::AgentPhase;

// Takes the whole screen with ImageMagick's `import`. Its exit code is not looked at, so a failed
// capture leaves no picture but does not fail the test.
QString screenshot(const QString& name) {
  QDir().mkpath("screenshots");
  const QString path = QDir::current().absoluteFilePath("screenshots/" + name);
  QProcess::execute("import", {"-window", "root", path});
  return path;
}

// Share of the painted icon's opaque pixels that the screen shows alike.
double matching(const QImage& painted, const QImage& shown) {
  int opaque = 0, alike = 0;
  for (int y = 0; y < painted.height(); ++y)
    for (int x = 0; x < painted.width(); ++x) {
      const QRgb p = painted.pixel(x, y);
      // Pixels that let the background through are skipped: on screen they are blended with the
      // host's panel and would differ from the painted colour.
      if (qAlpha(p) < 255) continue;
      ++opaque;
      const QRgb s = shown.pixel(x, y);
      // The three channel differences are added up: 20, 20 and 19 make 59 and still match, 20 each
      // make 60 and do not.
      if (std::abs(qRed(p) - qRed(s)) + std::abs(qGreen(p) - qGreen(s)) + std::abs(qBlue(p) - qBlue(s)) < 60) ++alike;
    }
  // An icon without an opaque pixel scores 0, so a blank one fails the comparison.
  return opaque ? static_cast<double>(alike) / opaque : 0;
}

TEST(StatusItemOnATray, DocksShowsThePaintedIconAndOpensItsMenu) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  // The host may take the tray only after the test has begun, hence the wait of up to 10 seconds.
  KELVO_REQUIRE_COMPONENT("tray host", QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000),
                          "no tray host took the tray; testing/gui_session.sh starts trayer");
  testing::ModelServices<> ground;
  AppModel model(ground.modelServices());

  kelvo::FleetState state;
  // The markup and the "&" in this title show in the menu check that text stays literal.
  testing::add(state, testing::agent("w1", "Refactor the <b>parser</b> & tests", AgentPhase::working));
  testing::add(state, testing::agent("q1", "Asks", AgentPhase::needsYou));
  testing::add(state, testing::agent("q2", "Asks too", AgentPhase::needsYou));
  // A peak of 0.745 leaves 25.5%, rounded to 26, and 7200 seconds after `kNow` reads as "in 2
  // hours".
  state.plans["anthropic"] =
      testing::plan(kelvo::Provider::anthropic, "Max", {kelvo::UsageWindow{"5h", 0.745, testing::kNow + 7200}});
  model.replaceState(state);

  StatusItem::Options options;
  // A clock held at `kNow` keeps the reset text the same whenever the test runs.
  options.now = [] { return testing::kNow; };
  StatusItem item(model, options);
  EXPECT_TRUE(item.trayAvailable());
  const QRect where = testing::dockedIcon(item);
  ASSERT_FALSE(where.isEmpty()) << "the icon never docked";
  QTest::qWait(300);  // the host paints the embedded window
  QDir().mkpath("screenshots");

  // Qt draws the square icon centred in the host's slot.
  const int side = std::min(where.width(), where.height());
  // In a slot of 30 by 24 the side is 24 and the square starts 3 pixels in from the left, at the
  // slot's top.
  const QRect square(where.x() + (where.width() - side) / 2, where.y() + (where.height() - side) / 2, side, side);
  const QImage shown =
      QGuiApplication::primaryScreen()->grabWindow(0, square.x(), square.y(), side, side).toImage();
  // Asked for at the side of the grabbed square, so that `matching` can compare the two pixel by
  // pixel.
  const QImage painted = item.trayIcon().icon().pixmap(side, side).toImage();
  shown.save(QDir::current().absoluteFilePath("screenshots/tray-icon-shown.png"));
  painted.save(QDir::current().absoluteFilePath("screenshots/tray-icon-painted.png"));
  EXPECT_GT(matching(painted.convertToFormat(QImage::Format_ARGB32), shown.convertToFormat(QImage::Format_ARGB32)),
            0.9)
      << "the tray shows something else than the painted icon at " << where.x() << "," << where.y();
  screenshot("tray.png");

  // A left click opens the menu as it stands.
  const QPoint centre = where.center();
  // A click sent through the X server reaches the icon by way of the host, as a user's would,
  // rather than calling the menu directly.
  QProcess::execute("xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return item.menu().isVisible(); }, 5000)) << "the menu did not open";
  QTest::qWait(300);
  screenshot("tray-menu.png");
  QStringList titles;
  for (const QAction* action : item.menu().actions()) titles << (action->isSeparator() ? "---" : action->text());
  // The two asking agents appear only as the count beside "Inbox"; the working one has its own
  // line, with "&" doubled as the action's text holds it.
  EXPECT_EQ(titles, (QStringList{"Ask…", "Inbox (2)", "---", "1 working", "Refactor the <b>parser</b> && tests",
                                 "Max: 26% left, resets in 2 hours", "---", "Settings…", "Check for Updates…", "About Orvane", "---",
                                 "Quit Orvane"}));
  // While it is open, a change of state leaves it as it was opened.
  testing::add(state, testing::agent("w2", "Another", AgentPhase::working));
  // The item follows the model, so this reaches it while the menu is open; the number of entries
  // must stay the same.
  model.replaceState(state);
  EXPECT_EQ(item.menu().actions().size(), titles.size());
  // Escape closes the menu without picking an entry. It has to be gone before the next click,
  // since the held-back change is taken up only once the menu is no longer open.
  QProcess::execute("xdotool", {"key", "Escape"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !item.menu().isVisible(); }, 5000));
  QProcess::execute("xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return item.menu().isVisible(); }, 5000)) << "the menu did not open again";
  // One entry more, for the new agent; the working count changes within its own line and adds
  // none.
  EXPECT_EQ(item.menu().actions().size(), titles.size() + 1) << "rebuilt as it opens again";
  QProcess::execute("xdotool", {"key", "Escape"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !item.menu().isVisible(); }, 5000));
}

}  // namespace
}  // namespace orvane
