// Without an X server (a Wayland session) the hot key says it is not
// available instead of failing quietly.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "Orvane/hotkey/global_hot_key.h"

namespace orvane {
namespace {

TEST(GlobalHotKey, WithoutAnXServerItIsNotAvailable) {
  const QByteArray display = qgetenv("DISPLAY");
  qunsetenv("DISPLAY");
  int runs = 0;
  GlobalHotKey hotKey(kelvo::HotKey::defaults(), [&] { ++runs; });
  QSignalSpy taken(&hotKey, &GlobalHotKey::taken);
  hotKey.registerKey(kelvo::HotKey{0xFFFF, 0, "Alt Alt"});
  if (!display.isNull()) qputenv("DISPLAY", display);

  EXPECT_EQ(hotKey.status(), GlobalHotKey::Status::unavailable);
  EXPECT_TRUE(hotKey.statusText().contains("Orvane --toggle-ask"));
  EXPECT_EQ(hotKey.workingShortcut(), "");
  EXPECT_EQ(taken.count(), 0);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace orvane
