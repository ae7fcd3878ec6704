#pragma once
// The order a screen reader counts a list's rows in is the order they are
// their parent's children, which for a list view is the order its rows were
// made in: a row made for a card that arrived above the others would count
// last ("2 of 2" on the top card). QML cannot restack items (stackBefore
// and stackAfter are not invokable), so the view asks this.
#include <QObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace orvane {

class RowOrder final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // Restacks `parent`'s children top to bottom by where they show; those
  // at the same height keep their order. Nothing changes when in order.
  Q_INVOKABLE static void byPlace(QQuickItem* parent);
};

}  // namespace orvane
