#pragma once
// The keys the X server of $DISPLAY holds down, by key code. Gui tests that
// press keys leave none down: the server takes a later press of a key it
// holds down for one already counted and drops it, so on a shared server the
// next test's first typed letter or shortcut on that key never arrives.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace orvane {

inline std::vector<int> keysHeldDown() {
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(nullptr, nullptr), &xcb_disconnect);
  std::vector<int> held;
  if (xcb_connection_has_error(c.get())) return held;
  const std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> map(
      xcb_query_keymap_reply(c.get(), xcb_query_keymap(c.get()), nullptr), &std::free);
  if (!map) return held;
  for (int code = 0; code < 256; ++code)
    if (map->keys[code / 8] & (1 << (code % 8))) held.push_back(code);
  return held;
}

}  // namespace orvane
