/*
 * Translates the key codes kept in the settings into X keysyms, which the X side then looks up in
 * the server's keymap to find the key to grab.
 */
#include "Orvane/hotkey/key_map.h"

#include <utility>

namespace orvane {

std::optional<uint32_t> keysymOfStoredKey(uint32_t keyCode) {
  // Stored code -> keysym (Latin-1 keysyms equal their characters).
  static constexpr std::pair<uint32_t, uint32_t> table[] = {
      {0x00, 'a'},  {0x01, 's'},    {0x02, 'd'},    {0x03, 'f'},    {0x04, 'h'},    {0x05, 'g'},
      {0x06, 'z'},  {0x07, 'x'},    {0x08, 'c'},    {0x09, 'v'},    {0x0B, 'b'},    {0x0C, 'q'},
      {0x0D, 'w'},  {0x0E, 'e'},    {0x0F, 'r'},    {0x10, 'y'},    {0x11, 't'},    {0x12, '1'},
      {0x13, '2'},  {0x14, '3'},    {0x15, '4'},    {0x16, '6'},    {0x17, '5'},    {0x18, '='},
      {0x19, '9'},  {0x1A, '7'},    {0x1B, '-'},    {0x1C, '8'},    {0x1D, '0'},    {0x1E, ']'},
      {0x1F, 'o'},  {0x20, 'u'},    {0x21, '['},    {0x22, 'i'},    {0x23, 'p'},    {0x24, 0xff0d},
      {0x25, 'l'},  {0x26, 'j'},    {0x27, '\''},   {0x28, 'k'},    {0x29, ';'},    {0x2A, '\\'},
      {0x2B, ','},  {0x2C, '/'},    {0x2D, 'n'},    {0x2E, 'm'},    {0x2F, '.'},    {0x30, 0xff09},
      {0x31, ' '},  {0x32, '`'},    {0x35, 0xff1b},
  };
  // A plain scan: 0x31 gives the space character's keysym, 0x20, while 0x34 is not listed and
  // gives nothing, which the grab reports as a key this keyboard lacks.
  for (const auto& [code, keysym] : table) {
    if (code == keyCode) return keysym;
  }
  return std::nullopt;
}

}  // namespace orvane
