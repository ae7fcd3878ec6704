#include "Orvane/tray/status_icon.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>

#include <algorithm>
#include <cmath>

#include "Orvane/theme/theme.h"

namespace orvane {
namespace {

constexpr uint32_t kSlashInk = 0xF4F4F4;
constexpr uint32_t kRim = 0x1A1A1A;

// Two parallel strokes leaning right, filling `box`, `stroke` wide. The
// stroke follows the icon's size, not the box's, so a box made narrow for a
// badge keeps slashes as bold as without one.
void paintSlashes(QPainter& p, const QRectF& box, double stroke) {
  const double gap = box.width() * 0.38;
  const double lean = box.width() * 0.36;
  QPainterPath path;
  for (int i = 0; i < 2; ++i) {
    const double x = box.left() + box.width() * 0.12 + i * gap;
    path.moveTo(x, box.bottom());
    path.lineTo(x + lean, box.top());
  }
  p.setPen(QPen(rgb(kRim), stroke + std::max(1.0, stroke * 0.5), Qt::SolidLine, Qt::RoundCap));
  p.drawPath(path);
  p.setPen(QPen(rgb(kSlashInk), stroke, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(path);
}

double strokeFor(int size) { return std::max(2.0, size * 0.1); }

void paintBadge(QPainter& p, const QRectF& badge, const QString& digits) {
  p.setPen(QPen(rgb(kRim), std::max(1.0, badge.height() * 0.06)));
  p.setBrush(Accent::bright.resolve(false));
  p.drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
  QFont font;
  font.setWeight(QFont::Bold);
  font.setPixelSize(std::max(6, static_cast<int>(badge.height() * 0.84)));
  // Shrink until the digits fit inside the badge.
  while (font.pixelSize() > 6 && QFontMetricsF(font).horizontalAdvance(digits) > badge.width() * 0.86)
    font.setPixelSize(font.pixelSize() - 1);
  p.setFont(font);
  p.setPen(rgb(0xFFFFFF));
  p.drawText(badge, Qt::AlignCenter, digits);
}

}  // namespace

QRectF statusBadgeRect(int size, int digits) {
  const double height = std::round(size * 0.52);
  const double width = std::min<double>(size, height + (std::max(digits, 1) - 1) * height * 0.42);
  return QRectF(size - width, size - height, width, height);
}

QImage paintStatusIcon(int64_t needsYou, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  if (needsYou <= 0) {
    paintSlashes(p, QRectF(s * 0.1, s * 0.12, s * 0.8, s * 0.76), strokeFor(size));
    return image;
  }
  // With a count the slashes keep nearly their full height, moved left, and
  // the badge sits over their lower right end with a clear gap around it:
  // at 16 and 22 px a smaller "//" would blur into a faint mark.
  const QString digits = QString::number(needsYou);
  const QRectF badge = statusBadgeRect(size, static_cast<int>(digits.size()));
  paintSlashes(p, QRectF(0, s * 0.04, s * 0.8, s * 0.82), strokeFor(size));
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  const double gap = std::max(1.0, s * 0.05);
  const QRectF cut = badge.adjusted(-gap, -gap, gap, gap);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawRoundedRect(cut, cut.height() / 2, cut.height() / 2);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  paintBadge(p, badge, digits);
  return image;
}

QIcon statusIcon(int64_t needsYou) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(QPixmap::fromImage(paintStatusIcon(needsYou, size)));
  return icon;
}

}  // namespace orvane
