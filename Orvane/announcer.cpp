#include "Orvane/announcer.h"

#include <QAccessible>

namespace orvane {

void AccessibleAnnouncer::announce(const QString& text) {
  alert_.setObjectName(text);
  if (!QAccessible::isActive()) return;
  QAccessibleEvent named(&alert_, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&named);
  QAccessibleEvent alert(&alert_, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

}  // namespace orvane
