// Remembered window frames and where a window first shows.
#include "Orvane/shell/window_placement.h"

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

TEST(WindowFrame, RoundTripsAndRefusesAnythingElse) {
  const QRect frame(-40, 25, 620, 680);
  EXPECT_EQ(decodeFrame(encodeFrame(frame)), frame);
  for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "a,2,3,4", "1,2,0,4", "1,2,3,-4", "1.5,2,3,4"})
    EXPECT_EQ(decodeFrame(QString::fromLatin1(bad)), std::nullopt) << bad;
}

TEST(WindowPlacement, RemembersWhereAScreenShowsItElseCentres) {
  const QRect primary(0, 0, 1280, 800);
  const QList<QRect> screens = {primary, QRect(1280, 0, 1920, 1080)};
  const QSize size(620, 680);
  const QRect centred(330, 60, 620, 680);
  struct Case {
    std::optional<QRect> remembered;
    bool resizable;
    QRect expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, centred},
      {QRect(100, 50, 700, 500), true, QRect(100, 50, 700, 500)},
      // A window that cannot be resized keeps its own size.
      {QRect(100, 50, 700, 500), false, QRect(100, 50, 620, 680)},
      // On the second screen; partly off the first.
      {QRect(2000, 100, 620, 680), true, QRect(2000, 100, 620, 680)},
      {QRect(-300, -300, 620, 680), true, QRect(-300, -300, 620, 680)},
      // On a screen that is gone.
      {QRect(5000, 100, 620, 680), true, centred},
  };
  for (const Case& c : cases)
    EXPECT_EQ(placement(c.remembered, size, c.resizable, screens, primary), c.expected)
        << (c.remembered ? encodeFrame(*c.remembered).toStdString() : "none");
}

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
