#pragma once
// The status item's icon: tray hosts draw a square picture, not a title, so
// "//" and the count of agents that need the user are painted into one.
// The slashes are light with a dark rim, readable on light and dark panels;
// with a count they move up and left and the count sits in an accent badge
// in the lower right corner (widened for more digits).
#include <QIcon>
#include <QImage>
#include <QRectF>

#include <cstdint>

namespace orvane {

QImage paintStatusIcon(int64_t needsYou, int size);
// The badge's area in an icon of `size` pixels with `digits` digits.
QRectF statusBadgeRect(int size, int digits);
// The icon at the sizes tray hosts ask for.
QIcon statusIcon(int64_t needsYou);

}  // namespace orvane
