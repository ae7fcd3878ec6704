/*
 * Sorts a copy of the parent's child list by y, then restacks the siblings to match.
 */
#include "Orvane/inbox/row_order.h"

#include <QQuickItem>

#include <algorithm>

namespace orvane {

void RowOrder::byPlace(QQuickItem* parent) {
  if (!parent) return;
  const QList<QQuickItem*> children = parent->childItems();
  QList<QQuickItem*> shown = children;
  std::stable_sort(shown.begin(), shown.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
  if (shown == children) return;
  // Runs forward so each item follows one already placed: C, A, B becomes A, B, C.
  for (qsizetype i = 1; i < shown.size(); ++i) shown[i]->stackAfter(shown[i - 1]);
}

}  // namespace orvane
