#pragma once
// Where a registered window appears. Its frame is remembered in the user
// defaults under "Orvane." and the window's key, as "x,y,width,height" of
// its content; the first show (nothing remembered, or a frame that no
// screen shows any more) centres it on the primary screen.
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace orvane::shell {

QString encodeFrame(const QRect& frame);
// None for anything but four integers with a positive width and height.
std::optional<QRect> decodeFrame(const QString& text);

// The frame to show: the remembered one when some screen shows part of it
// (with the fixed size of a window that cannot be resized, and at least
// `minimum` for one that can), else `size` centred on `primary` (a
// screen's available area).
QRect placement(const std::optional<QRect>& remembered, QSize size, bool resizable, const QList<QRect>& screens,
                const QRect& primary, QSize minimum = {});

}  // namespace orvane::shell
