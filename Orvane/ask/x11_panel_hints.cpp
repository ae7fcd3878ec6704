#include "Orvane/ask/x11_panel_hints.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Orvane/shell/x11_active_window.h"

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

// Named once per connection: five round trips a show otherwise, while the
// panel waits to be mapped.
struct Atoms {
  xcb_connection_t* connection = nullptr;
  xcb_atom_t state = XCB_ATOM_NONE, desktop = XCB_ATOM_NONE;
  std::array<xcb_atom_t, 3> wanted{};  // skip the task bar, skip the pager, sticky
  xcb_atom_t above = XCB_ATOM_NONE;
};

Atoms atomsOf(xcb_connection_t* c) {
  static std::mutex lock;
  static Atoms known;
  const std::lock_guard guard(lock);
  if (known.connection != c || known.state == XCB_ATOM_NONE)
    known = {c, atomOf(c, "_NET_WM_STATE"), atomOf(c, "_NET_WM_DESKTOP"),
             {atomOf(c, "_NET_WM_STATE_SKIP_TASKBAR"), atomOf(c, "_NET_WM_STATE_SKIP_PAGER"),
              atomOf(c, "_NET_WM_STATE_STICKY")},
             atomOf(c, "_NET_WM_STATE_ABOVE")};
  return known;
}

}  // namespace

bool markX11Panel(uint32_t window, void* xcbConnection) {
  auto* c = static_cast<xcb_connection_t*>(xcbConnection);
  if (!c || !window || xcb_connection_has_error(c)) return false;
  const Atoms atoms = atomsOf(c);
  const xcb_atom_t state = atoms.state;
  const auto& wanted = atoms.wanted;
  if (state == XCB_ATOM_NONE) return false;

  // Written whole, without asking what is there: a round trip while the
  // panel waits to be mapped. Nothing else stands in a withdrawn window's
  // states that would be lost; Qt reads them and adds its own as it maps
  // the window.
  std::vector<xcb_atom_t> states;
  for (xcb_atom_t atom : wanted)
    if (atom != XCB_ATOM_NONE) states.push_back(atom);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32, static_cast<uint32_t>(states.size()),
                      states.data());

  // Every desktop: the pager's "all desktops" value.
  constexpr uint32_t everyDesktop = 0xFFFFFFFF;
  if (const xcb_atom_t desktop = atoms.desktop; desktop != XCB_ATOM_NONE)
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL, 32, 1, &everyDesktop);
  return xcb_flush(c) > 0;
}

bool keepX11Panel(uint32_t window, void* xcbConnection) {
  auto* c = static_cast<xcb_connection_t*>(xcbConnection);
  if (!c || !window || xcb_connection_has_error(c)) return false;
  const Atoms atoms = atomsOf(c);
  if (atoms.state == XCB_ATOM_NONE || atoms.desktop == XCB_ATOM_NONE) return false;
  // Added, from an application (1); adding what is there already is no
  // change. Sticky is left to the desktop below; above the others is the
  // panel's own (Qt wrote it with ours, and it goes with them).
  constexpr uint32_t add = 1, application = 1;
  shell::x11::tellWindowManager(c, window, atoms.state, {add, atoms.wanted[0], atoms.wanted[1], application, 0});
  shell::x11::tellWindowManager(c, window, atoms.state, {add, atoms.above, 0, application, 0});
  shell::x11::tellWindowManager(c, window, atoms.desktop, {0xFFFFFFFF, application, 0, 0, 0});
  return xcb_flush(c) > 0;
}

}  // namespace orvane
