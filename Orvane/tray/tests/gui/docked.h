#pragma once
// Where the tray host shows the status item's icon, once docked: the host
// has reparented the icon's window into its panel, so the geometry has left
// the origin and holds still. Empty when it never docks.
#include <QRect>
#include <QTest>

#include "Orvane/tray/status_item.h"

namespace orvane::testing {

inline QRect dockedIcon(StatusItem& item, int limitMs = 10000) {
  QRect where;
  const bool docked = QTest::qWaitFor(
      [&] {
        const QRect before = item.trayIcon().geometry();
        QTest::qWait(200);
        where = item.trayIcon().geometry();
        return !where.isEmpty() && where.topLeft() != QPoint(0, 0) && where == before;
      },
      limitMs);
  return docked ? where : QRect();
}

}  // namespace orvane::testing
