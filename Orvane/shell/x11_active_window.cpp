#include "Orvane/shell/x11_active_window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "Orvane/shell/xcb_reply.h"

namespace orvane::shell::x11 {

namespace {

constexpr char kName[] = "_NET_ACTIVE_WINDOW";

xcb_window_t rootOf(xcb_connection_t* c) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  return screen ? screen->root : xcb_window_t{XCB_WINDOW_NONE};
}

}  // namespace

xcb_atom_t activeWindowAtom(xcb_connection_t* c) {
  // A round trip saved per question: the app's connection and the front
  // probe's are the few there are, each kept for the app's life.
  static std::mutex lock;
  static std::map<xcb_connection_t*, xcb_atom_t> named;
  const std::lock_guard guard(lock);
  if (auto found = named.find(c); found != named.end()) return found->second;
  // Named even before a window manager has: the name is all an atom is.
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr), &std::free);
  if (!reply) return XCB_ATOM_NONE;
  return named[c] = reply->atom;
}

xcb_get_property_cookie_t askActiveWindow(xcb_connection_t* c, xcb_window_t root) {
  return xcb_get_property(c, 0, root, activeWindowAtom(c), XCB_ATOM_WINDOW, 0, 1);
}

std::optional<xcb_window_t> readActiveWindow(xcb_connection_t* c, xcb_get_property_cookie_t asked) {
  // An error (no such property yet) is no answer.
  const auto answer = reply(xcb_get_property_reply, c, asked);
  if (!answer || answer->type != XCB_ATOM_WINDOW || answer->format != 32 ||
      xcb_get_property_value_length(answer.get()) < 4)
    return std::nullopt;
  const xcb_window_t window = *static_cast<const xcb_window_t*>(xcb_get_property_value(answer.get()));
  if (window == XCB_WINDOW_NONE) return std::nullopt;
  return window;
}

bool requestActivation(xcb_connection_t* c, xcb_window_t window) {
  if (!c || xcb_connection_has_error(c) || rootOf(c) == XCB_WINDOW_NONE) return false;
  const xcb_atom_t atom = activeWindowAtom(c);
  if (atom == XCB_ATOM_NONE) return false;
  constexpr uint32_t pager = 2;  // the request's source
  tellWindowManager(c, window, atom, {pager, XCB_CURRENT_TIME, 0, 0, 0});
  return xcb_flush(c) > 0;
}

void tellWindowManager(xcb_connection_t* c, xcb_window_t window, xcb_atom_t type, std::array<uint32_t, 5> data) {
  xcb_client_message_event_t event;
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  std::copy(data.begin(), data.end(), event.data.data32);
  xcb_send_event(c, 0, rootOf(c), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
}

}  // namespace orvane::shell::x11
