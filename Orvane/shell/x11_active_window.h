#pragma once
// The X11 window manager's active window (EWMH _NET_ACTIVE_WINDOW), read
// and asked for here only. Reading is a question sent now and an answer read
// later, so a caller can ask before it maps a window of its own (which then
// takes the active window's place) and read while the window manager maps
// it. Asking for a window to be made active names the source of a pager, as
// a task bar's click does: a window shown in answer to a global hot key has
// no recent input of its own, and the window manager's focus-stealing
// prevention would otherwise leave the focus where it was.
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>

namespace orvane::shell::x11 {

// The property's atom on the server of `c`, named once per connection.
xcb_atom_t activeWindowAtom(xcb_connection_t* c);

// Sends the question about `root`'s active window; read the answer with
// `readActiveWindow` (once) or drop it with xcb_discard_reply.
xcb_get_property_cookie_t askActiveWindow(xcb_connection_t* c, xcb_window_t root);
// The window the answer names; none for no answer, an error or no window.
std::optional<xcb_window_t> readActiveWindow(xcb_connection_t* c, xcb_get_property_cookie_t asked);

// Asks the window manager to make `window` active and give it the focus.
bool requestActivation(xcb_connection_t* c, xcb_window_t window);

// A request about a mapped window to the window manager: an EWMH client
// message to the root window, not yet flushed.
void tellWindowManager(xcb_connection_t* c, xcb_window_t window, xcb_atom_t type, std::array<uint32_t, 5> data);

}  // namespace orvane::shell::x11
