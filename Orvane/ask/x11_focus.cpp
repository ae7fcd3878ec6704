#include "Orvane/ask/x11_focus.h"

#include <QCoreApplication>
#include <xcb/xcb.h>

namespace orvane {

X11FocusIn::X11FocusIn(std::function<uint32_t()> window, std::function<void()> focused)
    : window_(std::move(window)), focused_(std::move(focused)) {
  QCoreApplication::instance()->installNativeEventFilter(this);
}

X11FocusIn::~X11FocusIn() {
  if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

bool X11FocusIn::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7F) != XCB_FOCUS_IN) return false;
  const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
  // "Pointer" focus is the pointer's window standing in for no focus at all.
  if (focus->detail == XCB_NOTIFY_DETAIL_POINTER) return false;
  const uint32_t watched = window_();
  if (watched != 0 && focus->event == watched) focused_();
  return false;  // Qt still handles the event
}

}  // namespace orvane
