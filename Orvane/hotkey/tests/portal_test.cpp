// The ask shortcut held by the desktop's global shortcuts portal, played by
// a stand-in on a private bus: the binding asks for the chosen keys in the
// portal's trigger format, a press reported as Activated runs the action,
// another key binds again in a new session, a portal that answers late is
// said to be asked meanwhile, and a refusal leaves the advice to bind the
// toggle by hand.
#include "Orvane/hotkey/shortcut_portal.h"

#include <QTest>

#include <vector>

#include <gtest/gtest.h>

#include "Orvane/hotkey/global_hot_key.h"
#include "testing/portals/shortcut_portal.h"
#include "testing/private_bus.h"

namespace orvane {
namespace {

using kelvo::HotKey;

TEST(ShortcutPortal, TriggersUseTheModifierAndKeysymNamesOfTheFormat) {
  struct Case {
    HotKey key;
    std::optional<QString> trigger;
  } cases[] = {
      {HotKey::defaults(), "ALT+space"},
      {{49, 0x1800, "Ctrl+Alt+Space"}, "CTRL+ALT+space"},
      {{49, 0x300, "Shift+Super+Space"}, "SHIFT+LOGO+space"},
      {{0x00, 0x1000, "Ctrl+A"}, "CTRL+a"},
      {{0x2C, 0x800, "Alt+/"}, "ALT+slash"},
      {{0x24, 0x100, "Super+Return"}, "LOGO+Return"},
      {{0xFFFF, 0, "Alt Alt"}, std::nullopt},  // no key: the double tap
      {{0x7A, 0, "F1"}, std::nullopt},         // a code with no key here
  };
  for (const Case& c : cases) EXPECT_EQ(ShortcutPortal::trigger(c.key), c.trigger) << c.key.display;
}

class PortalHotKey : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus.running()); }
  kelvo::testing::PrivateBus bus;
  int runs = 0;
  std::function<void()> count() {
    return [this] { ++runs; };
  }
};

TEST_F(PortalHotKey, TheChosenKeysAreBoundAndAPressTogglesOnWayland) {
  kelvo::testing::ShortcutPortalStandIn portal(bus.address());
  ASSERT_TRUE(portal.ready());
  GlobalHotKey hotKey({49, 0x1800, "Ctrl+Alt+Space"}, count(), DesktopSession::wayland, bus.connect());
  ASSERT_TRUE(QTest::qWaitFor([&] { return hotKey.status() == GlobalHotKey::Status::portal; }, 10000))
      << hotKey.statusText().toStdString();
  EXPECT_EQ(portal.bindings(), QStringList{"toggle-ask CTRL+ALT+space"});
  EXPECT_EQ(hotKey.statusText(),
            "The desktop holds CTRL+ALT+space for Orvane through its shortcut portal, so it works in any app.");
  EXPECT_EQ(hotKey.workingShortcut(), "CTRL+ALT+space");

  ASSERT_TRUE(portal.activate("toggle-ask"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, 5000));
  ASSERT_TRUE(portal.activate("some-other-id"));
  QTest::qWait(200);
  EXPECT_EQ(runs, 1) << "only the ask shortcut toggles";

  // Another key: a new session asks for it, and the old one is closed.
  hotKey.registerKey({0xFFFF, 0, "Alt Alt"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return portal.bindings().size() == 2; }, 10000));
  EXPECT_EQ(portal.bindings().last(), "toggle-ask ALT+space") << "the double tap is held as Alt+Space";
  EXPECT_TRUE(QTest::qWaitFor([&] { return portal.count("closed") == 1; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hotKey.status() == GlobalHotKey::Status::portal; }, 10000));
  ASSERT_TRUE(portal.activate("toggle-ask"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return runs == 2; }, 5000));
}

// A desktop may ask the user before its portal answers. Until it does, the
// status says the portal is being asked, never that no shortcut can be held,
// at the first binding and at each new key; then it follows the answer.
TEST_F(PortalHotKey, UntilThePortalAnswersTheStatusSaysItIsAsking) {
  kelvo::testing::ShortcutPortalStandIn portal(bus.address(), {"--hold"});
  ASSERT_TRUE(portal.ready());
  GlobalHotKey hotKey(HotKey::defaults(), count(), DesktopSession::wayland, bus.connect());
  std::vector<GlobalHotKey::Status> seen;
  QObject::connect(&hotKey, &GlobalHotKey::statusChanged, [&] { seen.push_back(hotKey.status()); });
  EXPECT_EQ(hotKey.status(), GlobalHotKey::Status::pending);
  EXPECT_EQ(hotKey.statusText(), "Asking the desktop's shortcut portal to hold Alt+Space for Orvane.");
  EXPECT_EQ(hotKey.workingShortcut(), "");
  ASSERT_FALSE(portal.waitFor("held").isEmpty());
  QTest::qWait(300);
  EXPECT_EQ(hotKey.status(), GlobalHotKey::Status::pending);
  ASSERT_TRUE(portal.answer());
  ASSERT_TRUE(QTest::qWaitFor([&] { return hotKey.status() == GlobalHotKey::Status::portal; }, 10000));
  EXPECT_EQ(hotKey.workingShortcut(), "ALT+space");

  // The double tap is asked as Alt+Space.
  hotKey.registerKey({0xFFFF, 0, "Alt Alt"});
  EXPECT_EQ(hotKey.status(), GlobalHotKey::Status::pending);
  EXPECT_EQ(hotKey.statusText(), "Asking the desktop's shortcut portal to hold Alt+Space for Orvane.");
  ASSERT_TRUE(QTest::qWaitFor([&] { return portal.count("held") == 2; }, 10000));
  EXPECT_EQ(hotKey.status(), GlobalHotKey::Status::pending);
  ASSERT_TRUE(portal.answer());
  ASSERT_TRUE(QTest::qWaitFor([&] { return hotKey.status() == GlobalHotKey::Status::portal; }, 10000));
  EXPECT_EQ(seen, (std::vector<GlobalHotKey::Status>{GlobalHotKey::Status::portal, GlobalHotKey::Status::pending,
                                                     GlobalHotKey::Status::portal}));
}

TEST_F(PortalHotKey, ARefusedBindingLeavesTheAdviceToBindTheToggle) {
  kelvo::testing::ShortcutPortalStandIn portal(bus.address(), {"--refuse"});
  ASSERT_TRUE(portal.ready());
  GlobalHotKey hotKey(HotKey::defaults(), count(), DesktopSession::wayland, bus.connect());
  ASSERT_FALSE(portal.waitFor("bind").isEmpty());
  QTest::qWait(300);
  EXPECT_EQ(hotKey.status(), GlobalHotKey::Status::unavailable);
  EXPECT_TRUE(hotKey.statusText().contains("bind \"Orvane --toggle-ask\"")) << hotKey.statusText().toStdString();
  EXPECT_EQ(hotKey.workingShortcut(), "");
}

}  // namespace
}  // namespace orvane
