/*
 * Decides where a window appears and converts its frame to and from the remembered text.
 * placement() tries the remembered frame as it is, then moved inside the screen showing most of
 * it, then a centred one.
 */
#include "Orvane/shell/window_placement.h"

#include <QRegion>
#include <QStringList>

#include <algorithm>

namespace orvane::shell {
namespace {

// Widened before multiplying, so a large area does not overflow int.
qint64 area(const QRect& r) { return r.isEmpty() ? 0 : qint64(r.width()) * r.height(); }

// The screens are united first, so a frame spanning two neighbours passes. The frame is shrunk by
// the tolerance on each side and must then be covered completely; one of 32 pixels or less in
// either direction shrinks to nothing and only has to touch a screen.
bool nearlyOn(const QRect& frame, const QList<QRect>& screens) {
  QRegion shown;
  for (const QRect& screen : screens) shown += screen;
  const QRect inner = frame.adjusted(kNearlyOnScreen, kNearlyOnScreen, -kNearlyOnScreen, -kNearlyOnScreen);
  return inner.isEmpty() ? shown.intersects(frame) : QRegion(inner).subtracted(shown).isEmpty();
}

// Inside `screen`, as near to where it was as fits, the title bar's room
// kept above it when the screen is tall enough for that.
QRect movedInside(QRect frame, const QRect& screen, bool resizable, QSize minimum) {
  // A resizable window can shrink, so only its minimum height has to fit below the title bar room.
  const int least = resizable ? minimum.height() : frame.height();
  const int room = least + kTitleBarRoom <= screen.height() ? kTitleBarRoom : 0;
  if (resizable)
    frame.setSize(frame.size().boundedTo(QSize(screen.width(), screen.height() - room)).expandedTo(minimum));
  // QRect::right() is left + width - 1, hence the + 1. The inner max keeps the upper bound from
  // dropping below the lower one, which std::clamp does not allow, when the frame is wider than
  // the screen.
  const int x = std::clamp(frame.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - frame.width()));
  const int y =
      std::clamp(frame.y(), screen.top() + room, std::max(screen.top() + room, screen.bottom() + 1 - frame.height()));
  frame.moveTo(x, y);
  return frame;
}

}  // namespace

int screenShowingMost(const QList<QRect>& screens, const QRect& frame, int preferred) {
  int best = -1;
  qint64 most = 0;
  for (int i = 0; i < screens.size(); ++i) {
    const qint64 shown = area(screens[i] & frame);
    // The strict comparison keeps the first screen on a tie, unless `preferred` ties too.
    if (shown > most || (shown == most && shown > 0 && i == preferred)) {
      most = shown;
      best = i;
    }
  }
  return best;
}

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
                const QRect& main, QSize minimum) {
  if (remembered) {
    // A fixed-size window takes only its position from the remembered frame.
    const QRect frame(remembered->topLeft(), resizable ? remembered->size().expandedTo(minimum) : size);
    if (nearlyOn(frame, screens)) return frame;
    if (const int most = screenShowingMost(screens, frame); most >= 0)
      return movedInside(frame, screens[most], resizable, minimum);
  }
  QRect centred(QPoint(0, 0), size);
  centred.moveCenter(main.center());
  return centred;
}

}  // namespace orvane::shell
