// The hot key on a real X server (testing/gui_session.sh), pressed with
// xdotool, which sends keys through XTest like a keyboard would.
#include "Orvane/hotkey/global_hot_key.h"
#include "Orvane/tests/support/xdotool.h"

#include <xcb/xcb.h>

#include <QProcess>
#include <QTest>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "testing/component.h"
#include "testing/private_bus.h"

namespace orvane {
namespace {

const kelvo::HotKey kAltSpace = kelvo::HotKey::defaults();
const kelvo::HotKey kControlAltSpace{49, 0x1800, "Ctrl+Alt+Space"};
const kelvo::HotKey kDoubleAlt{0xFFFF, 0, "Alt Alt"};

void xdotool(const QStringList& args) {
  ASSERT_EQ(QProcess::execute("xdotool", args), 0) << args.join(' ').toStdString();
}

// Long enough for a stray second action to arrive.
void settle() { QTest::qWait(400); }

struct Counter {
  int count = 0;
  std::function<void()> action() {
    return [this] { ++count; };
  }
  bool reaches(int n) { return QTest::qWaitFor([&] { return count >= n; }, 5000); }
};

// A second X client, for the lock state and for holding a grab.
class OtherClient {
 public:
  OtherClient() : connection_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(connection_); }

  uint16_t modifierState() {
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr), &std::free);
    return reply ? reply->mask : 0;
  }

  // Space with any modifiers, which conflicts with every Space combination.
  bool grabSpace() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count),
                                       nullptr),
        &std::free);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map.get()); ++i) {
      if (syms[i] != ' ') continue;
      const auto keycode = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
      xcb_generic_error_t* error = xcb_request_check(
          connection_, xcb_grab_key_checked(connection_, 1, root_, XCB_MOD_MASK_ANY, keycode, XCB_GRAB_MODE_ASYNC,
                                            XCB_GRAB_MODE_ASYNC));
      std::free(error);
      return error == nullptr;
    }
    return false;
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
};

class GlobalHotKeyOnX : public ::testing::Test {
 protected:
  void SetUp() override { ORVANE_REQUIRE_X_KEYS(); }
};

TEST_F(GlobalHotKeyOnX, AltSpaceRunsTheActionOncePerPressAlsoWithNumLock) {
  Counter counter;
  GlobalHotKey hotKey(kAltSpace, counter.action());
  ASSERT_EQ(hotKey.status(), GlobalHotKey::Status::active) << hotKey.statusText().toStdString();

  xdotool({"key", "alt+space"});
  ASSERT_TRUE(counter.reaches(1));
  settle();
  EXPECT_EQ(counter.count, 1);

  OtherClient other;
  xdotool({"key", "Num_Lock"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return other.modifierState() & XCB_MOD_MASK_2; }, 2000)) << "Num Lock is not on";
  xdotool({"key", "alt+space"});
  const bool second = counter.reaches(2);
  xdotool({"key", "Num_Lock"});
  ASSERT_TRUE(second);
  settle();
  EXPECT_EQ(counter.count, 2);
}

TEST_F(GlobalHotKeyOnX, DoubleTapOfAltWithinTheWindowRunsTheAction) {
  Counter counter;
  GlobalHotKey hotKey(kDoubleAlt, counter.action());
  ASSERT_EQ(hotKey.status(), GlobalHotKey::Status::active) << hotKey.statusText().toStdString();

  xdotool({"keydown", "Alt_L", "keyup", "Alt_L", "sleep", "0.1", "keydown", "Alt_L", "keyup", "Alt_L"});
  ASSERT_TRUE(counter.reaches(1));
  settle();
  EXPECT_EQ(counter.count, 1);

  xdotool({"keydown", "Alt_L", "keyup", "Alt_L", "sleep", "0.4", "keydown", "Alt_L", "keyup", "Alt_L"});
  settle();
  EXPECT_EQ(counter.count, 1) << "taps 0.4 s apart are not a double tap";

  // Alt+Space stays grabbed in this mode.
  xdotool({"key", "alt+space"});
  ASSERT_TRUE(counter.reaches(2));
  // And a double tap still works after it.
  QTest::qWait(400);
  xdotool({"keydown", "Alt_L", "keyup", "Alt_L", "sleep", "0.1", "keydown", "Alt_L", "keyup", "Alt_L"});
  ASSERT_TRUE(counter.reaches(3));
  settle();
  EXPECT_EQ(counter.count, 3);
}

TEST_F(GlobalHotKeyOnX, ReRegisteringReplacesTheCombination) {
  Counter counter;
  GlobalHotKey hotKey(kDoubleAlt, counter.action());
  hotKey.registerKey(kControlAltSpace);
  ASSERT_EQ(hotKey.status(), GlobalHotKey::Status::active);

  xdotool({"keydown", "Alt_L", "keyup", "Alt_L", "sleep", "0.1", "keydown", "Alt_L", "keyup", "Alt_L"});
  xdotool({"key", "alt+space"});
  settle();
  EXPECT_EQ(counter.count, 0) << "the double tap and Alt+Space were left registered";

  xdotool({"key", "ctrl+alt+space"});
  ASSERT_TRUE(counter.reaches(1));
  settle();
  EXPECT_EQ(counter.count, 1);
}

TEST_F(GlobalHotKeyOnX, ACombinationHeldByAnotherClientIsReportedTakenOnce) {
  auto other = std::make_unique<OtherClient>();
  ASSERT_TRUE(other->grabSpace());

  Counter counter;
  QStringList taken;
  // Refused in the constructor; the report still reaches a connection made
  // after it, as the app's launch makes it.
  GlobalHotKey hotKey(kAltSpace, counter.action());
  QObject::connect(&hotKey, &GlobalHotKey::taken, [&](const QString& name) { taken << name; });
  EXPECT_EQ(hotKey.status(), GlobalHotKey::Status::taken);
  EXPECT_EQ(hotKey.statusText(), "Alt+Space is taken by another program.");
  EXPECT_EQ(hotKey.workingShortcut(), "");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !taken.isEmpty(); }, 2000));
  EXPECT_EQ(taken, QStringList{"Alt+Space"});

  hotKey.registerKey(kAltSpace);
  settle();
  EXPECT_EQ(taken.size(), 1) << "the refusal is reported once";

  hotKey.registerKey(kControlAltSpace);
  ASSERT_TRUE(QTest::qWaitFor([&] { return taken.size() == 2; }, 2000));
  EXPECT_EQ(taken, (QStringList{"Alt+Space", "Ctrl+Alt+Space"}));

  // The double tap does not need the grab: it still works, and says so.
  hotKey.registerKey(kDoubleAlt);
  EXPECT_EQ(hotKey.workingShortcut(), "Alt Alt");

  // Once the other program lets go, registering again takes it.
  other.reset();
  hotKey.registerKey(kAltSpace);
  EXPECT_EQ(hotKey.status(), GlobalHotKey::Status::active);
  EXPECT_EQ(hotKey.workingShortcut(), "Alt+Space");
  xdotool({"key", "alt+space"});
  ASSERT_TRUE(counter.reaches(1));
}

// Xwayland's DISPLAY in a Wayland session: the grab holds on the X server,
// yet the compositor hands it keys only while an X11 window is in front,
// and the status says so instead of "works in any app".
TEST_F(GlobalHotKeyOnX, AGrabInsideAWaylandSessionSaysItReachesX11WindowsOnly) {
  kelvo::testing::PrivateBus bus;  // no portal on it
  ASSERT_TRUE(bus.running());
  Counter counter;
  GlobalHotKey hotKey(kAltSpace, counter.action(), DesktopSession::x11InWayland, bus.connect());
  EXPECT_EQ(hotKey.status(), GlobalHotKey::Status::x11Only);
  EXPECT_EQ(hotKey.statusText(),
            "Alt+Space works only while an X11 window is in front. For every app, bind \"Orvane --toggle-ask\" in "
            "the desktop's keyboard settings.");
  EXPECT_EQ(hotKey.workingShortcut(), "Alt+Space");
  xdotool({"key", "alt+space"});
  EXPECT_TRUE(counter.reaches(1));
}

}  // namespace
}  // namespace orvane
