#include "Orvane/tray/status_icon.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>

#include <algorithm>

#include "Orvane/theme/theme.h"

namespace orvane {
namespace {

constexpr uint32_t kSlashInk = 0xF4F4F4;
constexpr uint32_t kRim = 0x1A1A1A;

// Two parallel strokes leaning right, filling `box`.
void paintSlashes(QPainter& p, const QRectF& box) {
  const double gap = box.width() * 0.36;
  const double lean = box.width() * 0.34;
  QPainterPath path;
  for (int i = 0; i < 2; ++i) {
    const double x = box.left() + box.width() * 0.15 + i * gap;
    path.moveTo(x, box.bottom());
    path.lineTo(x + lean, box.top());
  }
  const double stroke = std::max(1.5, box.width() * 0.13);
  p.setPen(QPen(rgb(kRim), stroke + std::max(1.0, stroke * 0.6), Qt::SolidLine, Qt::RoundCap));
  p.drawPath(path);
  p.setPen(QPen(rgb(kSlashInk), stroke, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(path);
}

void paintBadge(QPainter& p, const QRectF& badge, const QString& digits) {
  p.setPen(QPen(rgb(kRim), std::max(1.0, badge.height() * 0.06)));
  p.setBrush(Accent::bright.resolve(false));
  p.drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
  QFont font;
  font.setWeight(QFont::Bold);
  font.setPixelSize(std::max(6, static_cast<int>(badge.height() * 0.78)));
  // Shrink until the digits fit inside the badge.
  while (font.pixelSize() > 6 && QFontMetricsF(font).horizontalAdvance(digits) > badge.width() * 0.86)
    font.setPixelSize(font.pixelSize() - 1);
  p.setFont(font);
  p.setPen(rgb(0xFFFFFF));
  p.drawText(badge, Qt::AlignCenter, digits);
}

}  // namespace

QRectF statusBadgeRect(int size, int digits) {
  const double height = size * 0.58;
  const double width = std::min<double>(size, height + (std::max(digits, 1) - 1) * height * 0.45);
  return QRectF(size - width, size - height, width, height);
}

QImage paintStatusIcon(int64_t needsYou, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  if (needsYou <= 0) {
    paintSlashes(p, QRectF(s * 0.12, s * 0.14, s * 0.76, s * 0.72));
  } else {
    const QString digits = QString::number(needsYou);
    paintSlashes(p, QRectF(s * 0.02, s * 0.06, s * 0.62, s * 0.56));
    paintBadge(p, statusBadgeRect(size, static_cast<int>(digits.size())), digits);
  }
  return image;
}

QIcon statusIcon(int64_t needsYou) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(QPixmap::fromImage(paintStatusIcon(needsYou, size)));
  return icon;
}

}  // namespace orvane
