#pragma once
// The main screen: the one the user works on, where the ask panel, a window
// opened for the first time and the heads-up strip appear, rather than the
// primary one. It is the screen that shows most of the active window (the
// window manager's _NET_ACTIVE_WINDOW on X11), else the one under the
// pointer, else the primary screen. A window that two screens show as much
// of (a desktop window across all of them) goes by the pointer when it is on
// one of those. On native Wayland the compositor places the windows and
// tells no client where another window is or, outside the app's own
// windows, where the pointer is: there Qt's last known pointer decides.
#include <QList>
#include <QPoint>
#include <QRect>

#include <optional>

class QScreen;

namespace orvane::shell {

// An index into `screens`, whose geometries share one coordinate space with
// `active` (the active window's frame) and `pointer`; `primary` when
// neither falls on a screen.
int mainScreenIndex(const QList<QRect>& screens, const std::optional<QRect>& active,
                    const std::optional<QPoint>& pointer, int primary);

// The choice for the screens of now, asked of the X server on X11 (native
// pixels throughout); elsewhere only the pointer as Qt knows it counts.
// None only without any screen.
QScreen* mainScreen();

}  // namespace orvane::shell
