#include "Orvane/hotkey/double_tap.h"

namespace orvane {

namespace {
unsigned bitOf(KeyRole role) {
  switch (role) {
    case KeyRole::alt: return kAlt;
    case KeyRole::control: return kControl;
    case KeyRole::shift: return kShift;
    case KeyRole::super: return kSuper;
    case KeyRole::key: return 0;
  }
  return 0;
}
}  // namespace

unsigned DoubleTap::held() const {
  unsigned bits = 0;
  for (const auto& entry : down_) bits |= bitOf(entry.second);
  return bits;
}

bool DoubleTap::press(uint32_t keycode, KeyRole role, uint32_t timeMs) {
  if (role == KeyRole::key) {
    keyDown();
    return false;
  }
  // A press of a modifier already held means its release never came (the
  // server drops raw releases of a grabbed combination): count it afresh.
  down_.emplace(keycode, role);
  return flags(held(), timeMs);
}

bool DoubleTap::release(uint32_t keycode, KeyRole role, uint32_t timeMs) {
  if (role == KeyRole::key) return false;
  // A release without a matching press is a duplicate: ignore it.
  if (down_.erase({keycode, role}) == 0) return false;
  return flags(held(), timeMs);
}

void DoubleTap::keyDown() {
  altAlone_ = false;
  lastAltUp_.reset();
}

bool DoubleTap::flags(unsigned modifiers, uint32_t timeMs) {
  if (modifiers == 0) {
    if (!altAlone_) {
      lastAltUp_.reset();
      return false;
    }
    altAlone_ = false;
    // Unsigned subtraction keeps the difference right across the server
    // clock's wrap.
    if (lastAltUp_ && timeMs - *lastAltUp_ < kWindowMs) {
      lastAltUp_.reset();
      return true;
    }
    lastAltUp_ = timeMs;
    return false;
  }
  if (modifiers == kAlt) {
    altAlone_ = true;
    return false;
  }
  altAlone_ = false;
  lastAltUp_.reset();
  return false;
}

}  // namespace orvane
