// Remembered window frames and where a window first shows.
#include "Orvane/shell/window_placement.h"

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

// A frame may start at negative coordinates, left of or above the primary screen, so the sign must
// survive the round trip.
TEST(WindowFrame, RoundTripsAndRefusesAnythingElse) {
  const QRect frame(-40, 25, 620, 680);
  EXPECT_EQ(decodeFrame(encodeFrame(frame)), frame);
  // Besides wrong counts and non-integers, a zero width (1,2,0,4) and a negative height (1,2,3,-4)
  // are refused, since neither describes a window.
  for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "a,2,3,4", "1,2,0,4", "1,2,3,-4", "1.5,2,3,4"})
    EXPECT_EQ(decodeFrame(QString::fromLatin1(bad)), std::nullopt) << bad;
}

// The cases follow the order of the decisions in placement(): kept as it is, moved inside the
// screen that shows most of it, or centred on `main`.
TEST(WindowPlacement, RemembersWhereTheScreensShowItWholeElseMovesItInsideOrCentres) {
  // The screens meet at x = 1280 without a gap, so a frame across that seam counts as wholly
  // shown.
  const QRect left(0, 0, 1280, 800), right(1280, 0, 1920, 1080);
  const QList<QRect> both = {left, right};
  const QSize size(620, 680);
  struct Case {
    const char* name;
    std::optional<QRect> remembered;
    bool resizable;
    QList<QRect> screens;
    QRect main;  // the screen the user works on
    QRect expected;
  };
  // Centring 620x680 on 1280x800 gives x = (1280 - 620) / 2 = 330 and y = (800 - 680) / 2 = 60.
  // The frames a few pixels over end at 810 of 800 and 3210 of 3200, within the 16 allowed. The
  // fixed window on a 700 high screen needs 680 + 40 = 720, so no title bar room is kept and it
  // lands at y = 700 - 680 = 20.
  const std::vector<Case> cases = {
      {"first show: centred on the main screen", std::nullopt, true, both, left, QRect(330, 60, 620, 680)},
      {"first show, working on the right", std::nullopt, true, both, right, QRect(1930, 200, 620, 680)},
      {"wholly on", QRect(100, 50, 700, 500), true, both, left, QRect(100, 50, 700, 500)},
      // A window that cannot be resized keeps its own size.
      {"fixed size", QRect(100, 50, 700, 500), false, both, left, QRect(100, 50, 620, 680)},
      {"on the second screen", QRect(2000, 100, 620, 680), true, both, left, QRect(2000, 100, 620, 680)},
      {"across the seam of two present screens", QRect(1000, 100, 620, 680), true, both, left,
       QRect(1000, 100, 620, 680)},
      {"a few pixels past the bottom", QRect(100, 130, 620, 680), true, both, left, QRect(100, 130, 620, 680)},
      {"a few pixels past the right edge", QRect(2590, 100, 620, 680), true, both, left, QRect(2590, 100, 620, 680)},
      // Saved across the seam; the right monitor is gone: 140 of 600 px showed.
      {"across a seam, the right monitor gone",
       QRect(1300, 200, 600, 580),
       true,
       {QRect(0, 0, 1440, 900)},
       QRect(0, 0, 1440, 900),
       QRect(840, 200, 600, 580)},
      // Saved with no monitor attached: the title bar above the screen.
      {"negative", QRect(-309, -339, 620, 680), true, both, right, QRect(0, 40, 620, 680)},
      {"half below the bottom", QRect(100, 400, 620, 680), true, both, left, QRect(100, 120, 620, 680)},
      {"taller than the screen, resizable", QRect(100, -100, 620, 1000), true, {left}, left, QRect(100, 40, 620, 760)},
      {"taller than the screen, fixed",
       QRect(100, 300, 620, 680),
       false,
       {QRect(0, 0, 1280, 700)},
       QRect(0, 0, 1280, 700),
       QRect(100, 20, 620, 680)},
      {"on a screen that is gone", QRect(5000, 100, 620, 680), true, both, right, QRect(1930, 200, 620, 680)},
  };
  // No minimum is passed here, so these cases have no lower bound on size.
  for (const Case& c : cases)
    EXPECT_EQ(placement(c.remembered, size, c.resizable, c.screens, c.main), c.expected) << c.name;
}

// Width and height grow separately: 900x300 becomes 900x520. The grown frames still fit the
// screen, so they keep their position, even with y = 20 above the title bar room that a moved
// frame would get.
TEST(WindowPlacement, ARememberedFrameBelowTheLeastSizeGrowsToIt) {
  const QRect primary(0, 0, 1280, 800);
  const QSize size(620, 680), least(520, 520);
  struct Case {
    QRect remembered;
    QRect expected;
  };
  const std::vector<Case> cases = {
      {QRect(10, 20, 300, 300), QRect(10, 20, 520, 520)},
      {QRect(10, 20, 900, 300), QRect(10, 20, 900, 520)},
      {QRect(10, 20, 300, 700), QRect(10, 20, 520, 700)},
      {QRect(10, 20, 520, 520), QRect(10, 20, 520, 520)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(placement(c.remembered, size, true, {primary}, primary, least), c.expected)
        << encodeFrame(c.remembered).toStdString();
}

}  // namespace
}  // namespace orvane::shell
