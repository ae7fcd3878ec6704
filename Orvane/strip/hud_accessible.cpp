/*
 * Presents the strip's view to assistive technology as a button whose press emits the same signal
 * as a mouse click. The installed factory builds the interface when Qt asks for one for the view.
 */
#include "Orvane/strip/hud_accessible.h"

#include <QAccessibleWidget>
#include <QPointer>

#include "Orvane/strip/hud_controller.h"

namespace orvane {
namespace {

class HudAccessible final : public QAccessibleWidget {
 public:
  explicit HudAccessible(HUDView* view) : QAccessibleWidget(view, QAccessible::Button), view_(view) {}

  QStringList actionNames() const override { return {pressAction()}; }

  void doAction(const QString& name) override {
    // None: the inbox opens without an agent picked.
    if (name == pressAction() && view_) Q_EMIT view_->clicked(QString());
  }

  QString text(QAccessible::Text t) const override {
    // The help is spoken as the description on Linux.
    if (t == QAccessible::Help) return QAccessibleWidget::text(QAccessible::Description);
    return QAccessibleWidget::text(t);
  }

 private:
  // Turns null when the view is destroyed, which doAction checks before emitting.
  QPointer<HUDView> view_;
};

QAccessibleInterface* hudFactory(const QString& className, QObject* object) {
  // Null tells Qt that this factory does not serve the class, so it goes on looking.
  if (className != QLatin1String(HUDView::staticMetaObject.className())) return nullptr;
  auto* view = qobject_cast<HUDView*>(object);
  return view ? new HudAccessible(view) : nullptr;
}

}  // namespace

void installHudAccessibility() {
  // A static's initialiser runs once, so repeated calls add no second factory.
  static const bool installed = [] {
    QAccessible::installFactory(hudFactory);
    return true;
  }();
  (void)installed;
}

}  // namespace orvane
