#include "Orvane/announcer.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace orvane {
namespace {

// A one-pixel element: an empty rectangle would read as hidden. It is
// made hidden: showing it is the announcement, and made shown, the first
// one in a window would be spoken twice.
constexpr const char* kRegion = R"(import QtQuick
Item {
    property string text
    visible: false
    width: 1
    height: 1
    Accessible.role: Accessible.Notification
    Accessible.name: text
})";

QQuickWindow* speakingWindow() {
  if (auto* focused = qobject_cast<QQuickWindow*>(QGuiApplication::focusWindow())) return focused;
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (auto* quick = qobject_cast<QQuickWindow*>(window); quick && quick->isVisible()) return quick;
  return nullptr;
}

QQmlEngine* engineOf(QQuickWindow* window) {
  if (QQmlEngine* engine = qmlEngine(window)) return engine;
  for (QQuickItem* item : window->contentItem()->childItems())
    if (QQmlEngine* engine = qmlEngine(item)) return engine;
  return nullptr;
}

}  // namespace

QQuickItem* AccessibleAnnouncer::region(QQuickWindow* window) {
  auto& kept = regions_[window];
  if (kept) return kept;
  QQmlEngine* engine = engineOf(window);
  if (!engine) return nullptr;
  QQmlComponent component(engine);
  component.setData(kRegion, QUrl());
  auto* item = qobject_cast<QQuickItem*>(component.create());
  if (!item) return nullptr;
  item->setParent(window->contentItem());
  item->setParentItem(window->contentItem());
  kept = item;
  return item;
}

void AccessibleAnnouncer::announce(const QString& text) {
  // Windows closed since are forgotten.
  std::erase_if(regions_, [](const auto& entry) { return entry.second.isNull(); });
  QQuickWindow* window = speakingWindow();
  QQuickItem* item = window ? region(window) : nullptr;
  if (!item) return;
  // The same text again is a new announcement: the name changes twice.
  item->setProperty("text", QString());
  item->setProperty("text", text);
  // Showing it again is what Orca speaks, once.
  item->setVisible(false);
  item->setVisible(true);
}

}  // namespace orvane
