/*
 * Picks the screen on which to place something new. mainScreen collects the screens' rectangles,
 * the active window and the pointer in one coordinate space, and mainScreenIndex chooses from
 * these plain values without asking the system. A value that cannot be had stays empty, and the
 * choice falls through to the next rule.
 */
#include "Orvane/shell/main_screen.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "Orvane/shell/window_placement.h"
#include "Orvane/shell/x11_active_window.h"
#include "Orvane/shell/xcb_reply.h"

namespace orvane::shell {
namespace {

struct X11Look {
  std::optional<QRect> active;
  std::optional<QPoint> pointer;
};

// Two short round trips to the X server, made only when something is about to be placed.
X11Look lookOnX11(xcb_connection_t* c) {
  X11Look look;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return look;
  const xcb_window_t root = screen->root;
  // Both requests go out before either reply is read, so they share one round trip. The geometry
  // needs the window's id and so takes the second.
  const auto activeCookie = x11::askActiveWindow(c, root);
  const auto pointerCookie = xcb_query_pointer(c, root);
  const std::optional<xcb_window_t> window = x11::readActiveWindow(c, activeCookie);
  auto pointer = x11::reply(xcb_query_pointer_reply, c, pointerCookie);
  // When the pointer is on another X screen, its coordinates do not refer to this root.
  if (pointer && pointer->same_screen) look.pointer = QPoint(pointer->root_x, pointer->root_y);
  if (!window) return look;
  // The window may vanish between the two trips; `active` then stays empty and the pointer
  // decides. Only the size comes from the geometry, as its position is relative to the parent,
  // often a window manager's frame; the translation gives the place on the root.
  const auto geometryCookie = xcb_get_geometry(c, *window);
  const auto placeCookie = xcb_translate_coordinates(c, *window, root, 0, 0);
  auto geometry = x11::reply(xcb_get_geometry_reply, c, geometryCookie);
  auto place = x11::reply(xcb_translate_coordinates_reply, c, placeCookie);
  if (geometry && place) look.active = QRect(place->dst_x, place->dst_y, geometry->width, geometry->height);
  return look;
}

}  // namespace

int mainScreenIndex(const QList<QRect>& screens, const std::optional<QRect>& active,
                    const std::optional<QPoint>& pointer, int primary) {
  // With two 1920x1080 screens side by side and no active window, a pointer at (2000, 500) gives
  // 1, and one at (5000, 0) gives `primary`.
  int under = -1;
  for (int i = 0; pointer && i < screens.size(); ++i)
    if (screens[i].contains(*pointer)) {
      under = i;
      break;
    }
  if (active)
    if (const int most = screenShowingMost(screens, *active, under); most >= 0) return most;
  return under >= 0 ? under : primary;
}

QScreen* mainScreen() {
  const QList<QScreen*> screens = QGuiApplication::screens();
  QScreen* primary = QGuiApplication::primaryScreen();
  if (screens.size() < 2) return primary;
  QList<QRect> areas;
  X11Look look;
  // At a ratio of 2, a logical 1280x720 screen at (3840, 0) becomes 2560x1440 at (3840, 0).
  // `areas` must keep the order of `screens`, because the index found in one is used in the other.
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    // The X server speaks native pixels; a screen's logical geometry keeps
    // its native top left corner and scales its size.
    for (const QScreen* screen : screens)
      areas.push_back(QRect(screen->geometry().topLeft(), screen->geometry().size() * screen->devicePixelRatio()));
    look = lookOnX11(x11->connection());
  } else {
    for (const QScreen* screen : screens) areas.push_back(screen->geometry());
    look.pointer = QCursor::pos();
  }
  // indexOf gives -1 for a primary screen not in the list, hence the range check before indexing.
  const int index = mainScreenIndex(areas, look.active, look.pointer, int(screens.indexOf(primary)));
  return index >= 0 && index < screens.size() ? screens[index] : primary;
}

}  // namespace orvane::shell
