/*
 * Keeps one window's dark appearance in step with an on/off switch. attach() follows the host item
 * from window to window, and setOn() applies a new value to the window remembered last.
 */
#include "Orvane/welcome/night_appearance.h"

#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>

#include "Orvane/welcome/night_still.h"

namespace orvane {

NightAppearance::NightAppearance(bool on, QObject* parent) : QObject(parent), on_(on) {}

void NightAppearance::setOn(bool on) {
  if (on_ == on) return;
  on_ = on;
  apply(window_, on_);
  Q_EMIT onChanged();
}

bool NightAppearance::apply(QWindow* window, bool on) {
  if (!window) return false;
  const QByteArray wanted = on ? QByteArrayLiteral("dark") : QByteArray();
  const QByteArray current = window->property(kAppearanceProperty).toByteArray();
  // A window without the property reads as an empty array, which equals the wanted value for off.
  if (current == wanted) return false;
  window->setProperty(kAppearanceProperty, on ? QVariant(wanted) : QVariant());
  if (auto* quick = qobject_cast<QQuickWindow*>(window))
    quick->setColor(on ? NightStill::canvas() : QGuiApplication::palette().color(QPalette::Window));
  return true;
}

void NightAppearance::attach(QQuickItem* host) {
  if (!host) return;
  auto follow = [this](QQuickWindow* window) {
    window_ = window;
    apply(window, on_);
  };
  connect(host, &QQuickItem::windowChanged, this, follow);
  // windowChanged reports only later moves, so the present window, possibly null, is handled by
  // hand.
  follow(host->window());
}

}  // namespace orvane
