#pragma once
// The inbox's own window on a controller, as the gui tests draw it: made
// from the module's InboxWindow.qml, titled, sized and shown.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>

#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/theme/theme.h"

namespace orvane::inbox_testing {

// Null when the component cannot be made; `error` then says why.
inline std::unique_ptr<QQuickWindow> showInboxWindow(QQmlEngine& qml, InboxController& controller, Theme& theme,
                                                     const QString& title, QString& error) {
  QQmlComponent component(&qml, QUrl(QStringLiteral(ORVANE_QML_ROOT "/Orvane/Inbox/InboxWindow.qml")));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
      {{"controller", QVariant::fromValue<QObject*>(&controller)}, {"theme", QVariant::fromValue<QObject*>(&theme)}})));
  if (!window) {
    error = component.errorString();
    return nullptr;
  }
  window->setTitle(title);
  window->resize(620, 680);
  window->show();
  return window;
}

}  // namespace orvane::inbox_testing
