#include "Orvane/ask/x11_panel_hints.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t atomOf(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

bool markX11Panel(uint32_t window, void* xcbConnection) {
  auto* c = static_cast<xcb_connection_t*>(xcbConnection);
  if (!c || !window || xcb_connection_has_error(c)) return false;
  // Named once per connection: five round trips a show otherwise, while
  // the panel waits to be mapped.
  struct Atoms {
    xcb_connection_t* connection = nullptr;
    xcb_atom_t state = XCB_ATOM_NONE, desktop = XCB_ATOM_NONE;
    std::array<xcb_atom_t, 3> wanted{};
  };
  static std::mutex lock;
  static Atoms known;
  Atoms atoms;
  {
    const std::lock_guard guard(lock);
    if (known.connection != c || known.state == XCB_ATOM_NONE)
      known = {c, atomOf(c, "_NET_WM_STATE"), atomOf(c, "_NET_WM_DESKTOP"),
               {atomOf(c, "_NET_WM_STATE_SKIP_TASKBAR"), atomOf(c, "_NET_WM_STATE_SKIP_PAGER"),
                atomOf(c, "_NET_WM_STATE_STICKY")}};
    atoms = known;
  }
  const xcb_atom_t state = atoms.state;
  const auto& wanted = atoms.wanted;
  if (state == XCB_ATOM_NONE) return false;

  std::vector<xcb_atom_t> states;
  Reply<xcb_get_property_reply_t> current(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, state, XCB_ATOM_ATOM, 0, 1024), nullptr), &std::free);
  if (current && current->format == 32 && current->type == XCB_ATOM_ATOM) {
    const auto* first = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
    states.assign(first, first + xcb_get_property_value_length(current.get()) / 4);
  }
  for (xcb_atom_t atom : wanted)
    if (atom != XCB_ATOM_NONE && std::find(states.begin(), states.end(), atom) == states.end()) states.push_back(atom);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32, static_cast<uint32_t>(states.size()),
                      states.data());

  // Every desktop: the pager's "all desktops" value.
  constexpr uint32_t everyDesktop = 0xFFFFFFFF;
  if (const xcb_atom_t desktop = atoms.desktop; desktop != XCB_ATOM_NONE)
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL, 32, 1, &everyDesktop);
  return xcb_flush(c) > 0;
}

}  // namespace orvane
