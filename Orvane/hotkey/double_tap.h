#pragma once
// Detects a double tap of Alt alone from raw key presses and releases (X
// server timestamps, milliseconds). Pure logic: the X side only classifies
// key codes and feeds them in.
#include <cstdint>
#include <optional>
#include <set>

namespace orvane {

// What a key is to the detector.
enum class KeyRole { alt, control, shift, super, key };

// Modifier bits: the set of modifier kinds currently held.
enum ModifierBit : unsigned { kAlt = 1, kControl = 2, kShift = 4, kSuper = 8 };

class DoubleTap {
 public:
  // The second release must come less than this after the first.
  static constexpr uint32_t kWindowMs = 350;

  // Each returns true when this event completes a double tap.
  bool press(uint32_t keycode, KeyRole role, uint32_t timeMs);
  bool release(uint32_t keycode, KeyRole role, uint32_t timeMs);

  // The modifier state machine itself: a non-modifier key went down, or the
  // set of held modifiers changed to `modifiers` at `timeMs`.
  void keyDown();
  bool flags(unsigned modifiers, uint32_t timeMs);

  bool altAlone() const { return altAlone_; }
  std::optional<uint32_t> lastAltUp() const { return lastAltUp_; }

 private:
  unsigned held() const;

  // Held modifier keys by key code, so that Alt_L and Alt_R, or a duplicate
  // release (XTest sends one), do not confuse the held set.
  std::set<std::pair<uint32_t, KeyRole>> down_;
  bool altAlone_ = false;
  std::optional<uint32_t> lastAltUp_;
};

}  // namespace orvane
