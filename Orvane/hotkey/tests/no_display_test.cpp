// Without an X server (a Wayland session) and without a portal that holds
// shortcuts, the hot key says how to bind the toggle instead of failing
// quietly.
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "Orvane/hotkey/global_hot_key.h"
#include "testing/private_bus.h"

namespace orvane {
namespace {

TEST(GlobalHotKey, WithoutAnXServerOrAPortalItSaysHowToBindTheToggle) {
  kelvo::testing::PrivateBus bus;  // no portal on it
  ASSERT_TRUE(bus.running());
  int runs = 0;
  GlobalHotKey hotKey(
      kelvo::HotKey::defaults(), [&] { ++runs; }, DesktopSession::wayland, bus.connect());
  QSignalSpy taken(&hotKey, &GlobalHotKey::taken);
  hotKey.registerKey(kelvo::HotKey{0xFFFF, 0, "Alt Alt"});
  QTest::qWait(300);  // the portal's absence is an answer from the bus

  EXPECT_EQ(hotKey.status(), GlobalHotKey::Status::unavailable);
  EXPECT_TRUE(hotKey.statusText().contains("Orvane --toggle-ask")) << hotKey.statusText().toStdString();
  EXPECT_EQ(hotKey.workingShortcut(), "");
  EXPECT_EQ(taken.count(), 0);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace orvane
