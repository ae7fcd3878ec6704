/*
 * Asks for the focus by sending the root window a _NET_ACTIVE_WINDOW client message. A connection
 * opened here is closed on return, while the caller's is left open. False means the request could
 * not be sent; true means only that it was written out, not that the window has the focus.
 */
#include "Orvane/ask/x11_activate.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvane {

bool activateX11Window(uint32_t window, void* xcbConnection) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> own(nullptr, &xcb_disconnect);
  auto* c = static_cast<xcb_connection_t*>(xcbConnection);
  if (!c) {
    if (const char* display = std::getenv("DISPLAY"); !display || !*display) return false;
    own.reset(xcb_connect(nullptr, nullptr));
    c = own.get();
  }
  // xcb_connect does not return null on failure, so a failed connection shows only here.
  if (xcb_connection_has_error(c)) return false;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return false;

  // Looked up once per connection in practice: the server answers from its table.
  constexpr char name[] = "_NET_ACTIVE_WINDOW";
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr), &std::free);
  if (!atom) return false;

  xcb_client_message_event_t event;
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom->atom;
  event.data.data32[0] = 2;  // source: a pager
  event.data.data32[1] = XCB_CURRENT_TIME;
  // This mask addresses the message to the window manager, which selects these events on the root.
  xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  return xcb_flush(c) > 0;
}

}  // namespace orvane
