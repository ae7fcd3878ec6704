#pragma once
// Where a registered window appears. Its frame is remembered in the user
// defaults under "Orvane." and the window's key, as "x,y,width,height" of
// its content. A remembered frame comes back as it was only where the
// present screens show it whole, or all but a few pixels at its edges; one
// that screens show only in part (a monitor unplugged, a frame saved with
// no monitor attached) is moved inside the screen that shows most of it,
// with room above for its title bar; one that no screen shows, and the
// first show, are centred on the main screen (the one the user works on,
// main_screen.h).
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace orvane::shell {

// How far a remembered frame may reach past the screens and still be used as it is.
inline constexpr int kNearlyOnScreen = 16;
// Kept free above a frame moved inside a screen: the window manager draws
// the title bar there, above the content the frame describes.
inline constexpr int kTitleBarRoom = 40;

// The index of the screen that shows most of `frame`; on a tie the
// `preferred` one when it is among them, else the first; -1 when no
// screen shows any of it.
int screenShowingMost(const QList<QRect>& screens, const QRect& frame, int preferred = -1);

QString encodeFrame(const QRect& frame);
// None for anything but four integers with a positive width and height.
std::optional<QRect> decodeFrame(const QString& text);

// The frame to show, by the rules above, for a window of `size` (the fixed
// size of one that cannot be resized; one that can keeps its remembered
// size, at least `minimum`, at most what the screen holds). `screens` are
// the screens' available areas, `main` the main screen's.
QRect placement(const std::optional<QRect>& remembered, QSize size, bool resizable, const QList<QRect>& screens,
                const QRect& main, QSize minimum = {});

}  // namespace orvane::shell
