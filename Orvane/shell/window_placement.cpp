#include "Orvane/shell/window_placement.h"

#include <QStringList>

namespace orvane::shell {

QString encodeFrame(const QRect& frame) {
  return QStringLiteral("%1,%2,%3,%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
}

std::optional<QRect> decodeFrame(const QString& text) {
  const QStringList parts = text.split(u',');
  if (parts.size() != 4) return std::nullopt;
  int values[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    values[i] = parts[i].trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
  }
  if (values[2] <= 0 || values[3] <= 0) return std::nullopt;
  return QRect(values[0], values[1], values[2], values[3]);
}

QRect placement(const std::optional<QRect>& remembered, QSize size, bool resizable, const QList<QRect>& screens,
                const QRect& primary, QSize minimum) {
  if (remembered) {
    const QRect frame(remembered->topLeft(), resizable ? remembered->size().expandedTo(minimum) : size);
    for (const QRect& screen : screens)
      if (screen.intersects(frame)) return frame;
  }
  QRect centred(QPoint(0, 0), size);
  centred.moveCenter(primary.center());
  return centred;
}

}  // namespace orvane::shell
