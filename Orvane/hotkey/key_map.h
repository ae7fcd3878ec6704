#pragma once
// The stored hot key keeps the key codes and modifier masks the settings
// have always used (Space is 49, Alt is 0x800); these turn them into X
// keysyms and modifier kinds.
#include <cstdint>
#include <optional>

namespace orvane {

// The key code that means "double tap of Alt" rather than a key.
inline constexpr uint32_t kDoubleTapKeyCode = 0xFFFF;

// Stored modifier masks.
inline constexpr uint32_t kStoredSuper = 0x100;
inline constexpr uint32_t kStoredShift = 0x200;
inline constexpr uint32_t kStoredAlt = 0x800;
inline constexpr uint32_t kStoredControl = 0x1000;

// The X keysym of a stored key code: letters, digits, punctuation, Return,
// Tab, Space and Escape. Nothing for a code without one.
std::optional<uint32_t> keysymOfStoredKey(uint32_t keyCode);

}  // namespace orvane
