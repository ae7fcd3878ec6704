// The double tap of Alt as timed raw key events, as the X server sends them.
#include "Orvane/hotkey/double_tap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Orvane/hotkey/key_map.h"

namespace orvane {
namespace {

// These are X keycodes, a different numbering from the stored key codes: the A key is 38 here,
// while KeyMap below finds 'a' under 0.
constexpr uint32_t kAltL = 64, kAltR = 108, kShiftL = 50, kControlL = 37, kSuperL = 133, kLetterA = 38;

struct Event {
  bool press;
  uint32_t keycode;
  KeyRole role;
  uint32_t timeMs;
};

Event down(uint32_t keycode, KeyRole role, uint32_t t) { return {true, keycode, role, t}; }
Event up(uint32_t keycode, KeyRole role, uint32_t t) { return {false, keycode, role, t}; }
Event altDown(uint32_t t) { return down(kAltL, KeyRole::alt, t); }
Event altUp(uint32_t t) { return up(kAltL, KeyRole::alt, t); }

struct Case {
  std::string name;
  std::vector<Event> events;
  // Indexes of the events that complete a double tap.
  std::vector<size_t> fires;
};

// The window runs from release to release and excludes its limit: 1399 - 1050 = 349 ms fires, 1400
// - 1050 = 350 ms does not. How long Alt is held does not count, so a release at 1000 after a long
// hold pairs with one at 1150. A completed pair is used up: with releases at 50, 150, 250 and 350,
// the second and fourth fire but not the third. In the wrapping case, unsigned subtraction from
// 0xFFFFFFF0 to 40 gives 56 ms.
TEST(DoubleTap, TimedEvents) {
  const std::vector<Case> cases = {
      {"two taps 100 ms apart", {altDown(1000), altUp(1050), altDown(1100), altUp(1150)}, {3}},
      {"releases 349 ms apart", {altDown(1000), altUp(1050), altDown(1300), altUp(1399)}, {3}},
      {"releases exactly 350 ms apart", {altDown(1000), altUp(1050), altDown(1300), altUp(1400)}, {}},
      {"releases 400 ms apart", {altDown(1000), altUp(1050), altDown(1400), altUp(1450)}, {}},
      {"a late second tap counts as a new first tap",
       {altDown(1000), altUp(1050), altDown(1400), altUp(1450), altDown(1500), altUp(1550)},
       {5}},
      {"three quick taps fire once, the third starts a new pair",
       {altDown(0), altUp(50), altDown(100), altUp(150), altDown(200), altUp(250)},
       {3}},
      {"four quick taps fire twice",
       {altDown(0), altUp(50), altDown(100), altUp(150), altDown(200), altUp(250), altDown(300), altUp(350)},
       {3, 7}},
      {"the left and the right Alt together",
       {altDown(0), altUp(50), down(kAltR, KeyRole::alt, 100), up(kAltR, KeyRole::alt, 150)},
       {3}},
      {"a letter typed while Alt is held",
       {altDown(0), down(kLetterA, KeyRole::key, 20), up(kLetterA, KeyRole::key, 30), altUp(50), altDown(100),
        altUp(150)},
       {}},
      {"a letter typed between the taps",
       {altDown(0), altUp(50), down(kLetterA, KeyRole::key, 70), up(kLetterA, KeyRole::key, 80), altDown(100),
        altUp(150)},
       {}},
      {"Alt with Shift in between",
       {altDown(0), altUp(50), altDown(100), down(kShiftL, KeyRole::shift, 110), up(kShiftL, KeyRole::shift, 120),
        altUp(150)},
       {}},
      {"Shift released after Alt leaves Alt alone again",
       {down(kShiftL, KeyRole::shift, 0), altDown(10), up(kShiftL, KeyRole::shift, 20), altUp(50), altDown(100),
        altUp(150)},
       {5}},
      {"Super alone between the taps",
       {altDown(0), altUp(50), down(kSuperL, KeyRole::super, 60), up(kSuperL, KeyRole::super, 70), altDown(100),
        altUp(150)},
       {}},
      {"Control tapped twice is not Alt",
       {down(kControlL, KeyRole::control, 0), up(kControlL, KeyRole::control, 50),
        down(kControlL, KeyRole::control, 100), up(kControlL, KeyRole::control, 150)},
       {}},
      {"Alt held (auto-repeat) then a quick tap",
       {altDown(0), altDown(500), altDown(530), altUp(1000), altDown(1100), altUp(1150)},
       {5}},
      {"a duplicate release is ignored",
       {altDown(0), altUp(50), altUp(51), altDown(100), altUp(150), altUp(151)},
       {4}},
      {"a lost release: the next press counts afresh",
       {altDown(0), down(kLetterA, KeyRole::key, 10), altDown(5000), altUp(5050), altDown(5100), altUp(5150)},
       {5}},
      {"the server clock wrapping between the taps",
       {altDown(0xFFFFFF00u), altUp(0xFFFFFFF0u), altDown(20), altUp(40)},
       {3}},
  };
  for (const auto& c : cases) {
    // A new detector per case keeps a half-finished tap from leaking into the next one.
    DoubleTap tap;
    std::vector<size_t> fired;
    for (size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      // Presses are recorded as well as releases, so firing already on the second press would show
      // up as a wrong index.
      const bool fire = e.press ? tap.press(e.keycode, e.role, e.timeMs) : tap.release(e.keycode, e.role, e.timeMs);
      if (fire) fired.push_back(i);
    }
    // Comparing the whole list catches extra actions as well as missing ones.
    EXPECT_EQ(fired, c.fires) << c.name;
  }
}

// Drives the detector through flags, which takes the modifiers now held and the time, so kAlt
// followed by 0 makes one tap. The state is read after each step: Alt alone while held, then the
// release time 40 once it is up.
TEST(DoubleTap, StatesAfterEachStep) {
  DoubleTap tap;
  EXPECT_FALSE(tap.flags(kAlt, 0));
  EXPECT_TRUE(tap.altAlone());
  EXPECT_FALSE(tap.flags(0, 40));
  EXPECT_FALSE(tap.altAlone());
  EXPECT_EQ(tap.lastAltUp(), 40u);
  // A first tap ending at time 0 still counts as a first tap.
  DoubleTap atZero;
  // The releases fall at 0 and 200, well inside the 350 ms window, so the last call has to fire.
  // lastAltUp is an optional for this reason: 0 is a valid time and cannot also mean no tap.
  atZero.flags(kAlt, 0);
  atZero.flags(0, 0);
  atZero.flags(kAlt, 100);
  EXPECT_TRUE(atZero.flags(0, 200));
  // tap still remembers its release at 40, so this shows that another key going down wipes a first
  // tap.
  tap.keyDown();
  EXPECT_EQ(tap.lastAltUp(), std::nullopt);
}

// Code 0 is a real key, the letter a, so zero must not be read as no key. The double tap code and
// 0x7A have no keysym and give nullopt, which makes ShortcutPortal::trigger return none for them.
TEST(KeyMap, StoredKeyCodes) {
  EXPECT_EQ(keysymOfStoredKey(49), uint32_t{' '});
  EXPECT_EQ(keysymOfStoredKey(0), uint32_t{'a'});
  EXPECT_EQ(keysymOfStoredKey(36), 0xff0du);
  EXPECT_EQ(keysymOfStoredKey(kDoubleTapKeyCode), std::nullopt);
  EXPECT_EQ(keysymOfStoredKey(0x7A), std::nullopt);
}

}  // namespace
}  // namespace orvane
