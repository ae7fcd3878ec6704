/*
 * Tracks whether the X11 selection that marks a compositing manager has an owner. The constructor
 * finds the selection's atom, subscribes to owner changes where XFixes is present, and takes a
 * first reading. After that each matching event in the native filter leads to a fresh reading, and
 * a signal goes out only when the answer differs from the last one.
 */
#include "Orvane/strip/compositor_watch.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace orvane {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_connection_t* xcb(void* connection) { return static_cast<xcb_connection_t*>(connection); }

// The screen Qt's connection opened: the display name's screen number.
int screenNumber() {
  int screen = 0;
  char* host = nullptr;
  int display = 0;
  // A null name makes xcb parse the DISPLAY variable, so ":0.1" gives screen 1. A return of 0
  // means it could not be parsed, and screen 0 is used.
  if (xcb_parse_display(nullptr, &host, &display, &screen) == 0) screen = 0;
  std::free(host);
  return screen;
}

xcb_screen_t* nthScreen(xcb_connection_t* c, int n) {
  // Screens form a list without random access, so n counts down as the iterator advances: for n =
  // 1 the second screen is returned. An n past the last screen gives null.
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; --n, xcb_screen_next(&it))
    if (n == 0) return it.data;
  return nullptr;
}

}  // namespace

CompositorWatch::CompositorWatch(QObject* parent) : QObject(parent) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  // Off X11 this leaves active_ true and notifyEvent_ 0, so the destructor has no filter to
  // remove.
  if (!x11 || !x11->connection() || xcb_connection_has_error(x11->connection())) return;
  xcb_connection_t* c = x11->connection();
  connection_ = c;
  const int screen = screenNumber();
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  Reply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr),
      &std::free);
  if (!atom) return;
  selection_ = atom->atom;

  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  const xcb_screen_t* root = nthScreen(c, screen);
  if (xfixes && xfixes->present && root) {
    // XFixes expects a client to state its version before its other requests.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr), &std::free);
    if (version) {
      notifyEvent_ = static_cast<uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
      xcb_xfixes_select_selection_input(c, root->root, selection_,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      xcb_flush(c);
      QCoreApplication::instance()->installNativeEventFilter(this);
    }
  }
  // Read after subscribing, so a change in between still arrives as an event. Nobody can be
  // connected to the signal yet, so the creator takes the first state from active().
  readOwner();
}

CompositorWatch::~CompositorWatch() {
  if (notifyEvent_ != 0)
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

void CompositorWatch::readOwner() {
  xcb_connection_t* c = xcb(connection_);
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr), &std::free);
  // A failed reply counts as no owner.
  const bool now = owner && owner->owner != XCB_WINDOW_NONE;
  if (now == active_) return;
  active_ = now;
  Q_EMIT changed(active_);
}

bool CompositorWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks an event sent by another client, so it is masked off before comparing.
  if ((event->response_type & 0x7F) != notifyEvent_) return false;
  const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
  if (notify->selection != selection_) return false;
  // The event names the new owner, but a read keeps one way of knowing.
  readOwner();
  return false;  // Qt watches the same selection for its own reasons
}

}  // namespace orvane
