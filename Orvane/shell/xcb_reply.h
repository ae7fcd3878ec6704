#pragma once
// An X server's answer, owned. Its error, if any, is taken here: on Qt's
// own connection an error left unread reaches Qt's event queue and is
// logged as an X error, and a window gone meanwhile is no error to the app.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace orvane::shell::x11 {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// `read` is the request's xcb_..._reply; none for an error.
template <class T, class Cookie>
Reply<T> reply(T* (*read)(xcb_connection_t*, Cookie, xcb_generic_error_t**), xcb_connection_t* c, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<T> answer(read(c, cookie, &error), &std::free);
  std::free(error);
  return answer;
}

}  // namespace orvane::shell::x11
