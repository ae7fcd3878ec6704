// Which screen is the one the user works on.
#include "Orvane/shell/main_screen.h"

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

TEST(MainScreen, TheActiveWindowsScreenThenThePointersThenThePrimary) {
  // The screens meet at x = 1280 and differ in height, so a point such as (100, 900) lies below
  // the left one and on neither screen.
  const QList<QRect> screens = {QRect(0, 0, 1280, 800), QRect(1280, 0, 1920, 1080)};
  struct Case {
    const char* name;
    std::optional<QRect> active;
    std::optional<QPoint> pointer;
    int primary;
    int expected;
  };
  // The larger overlap decides for a window across the seam: from x = 1000 and 500 wide, it has
  // 280 columns left and 220 right, so index 0; from x = 1100, 180 and 320 give index 1. A window
  // covering 1280x800 of both screens settles nothing, so the pointer decides.
  const Case cases[] = {
      {"a terminal on the right, the pointer left", QRect(1500, 200, 800, 500), QPoint(100, 100), 0, 1},
      {"across the seam, mostly left", QRect(1000, 100, 500, 400), QPoint(2000, 100), 0, 0},
      {"across the seam, mostly right", QRect(1100, 100, 500, 400), QPoint(100, 100), 0, 1},
      {"a desktop window over both, the pointer right", QRect(0, 0, 2560, 800), QPoint(2000, 300), 0, 1},
      {"a desktop window over both, the pointer left", QRect(0, 0, 2560, 800), QPoint(300, 300), 1, 0},
      {"no active window: the pointer's", std::nullopt, QPoint(3000, 1000), 0, 1},
      {"an active window off every screen", QRect(5000, 0, 300, 300), QPoint(10, 10), 1, 0},
      {"nothing known: the primary", std::nullopt, std::nullopt, 1, 1},
      {"the pointer below the shorter screen", std::nullopt, QPoint(100, 900), 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(mainScreenIndex(screens, c.active, c.pointer, c.primary), c.expected) << c.name;
}

}  // namespace
}  // namespace orvane::shell
