#pragma once
// What a screen reader cannot read of a window: every shown text item
// (Text, TextEdit, TextInput) must be an element of the window's accessible
// tree with a name or characters, or sit inside an element that speaks for
// its children (a button, a field, a combined label such as a counter
// column). Key hints are the exception the other way: they stay out of the
// tree, as the action beside them says its key. Qt Quick 6.4 leaves out a
// text item that sets no Accessible property, so a new line on screen
// without one is caught here. Needs QAccessible::setActive(true).
#include <QAccessible>
#include <QHash>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

namespace orvane::testing {

namespace unread_detail {

inline void gather(QAccessibleInterface* node, QHash<QObject*, QAccessible::Role>& tree, int depth) {
  if (!node || depth > 60) return;
  if (QObject* object = node->object()) {
    const bool said = !node->text(QAccessible::Name).trimmed().isEmpty() ||
                      (node->textInterface() && node->textInterface()->characterCount() > 0);
    // An element without a name reads nothing for its own text.
    tree.insert(object, said || !object->inherits("QQuickText") ? node->role() : QAccessible::NoRole);
  }
  for (int i = 0; i < node->childCount(); ++i) gather(node->child(i), tree, depth + 1);
}

inline bool speaksForChildren(QAccessible::Role role) {
  switch (role) {
    case QAccessible::StaticText:
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::PageTab:
    case QAccessible::Link:
    case QAccessible::SpinBox:
    case QAccessible::EditableText:
    case QAccessible::MenuItem:
    case QAccessible::ComboBox: return true;
    default: return false;
  }
}

inline bool isKeyHint(const QQuickItem* item) {
  return QString::fromLatin1(item->metaObject()->className()).startsWith(QLatin1String("KeyHint"));
}

inline void check(QQuickItem* item, const QHash<QObject*, QAccessible::Role>& tree, bool inHint, bool spoken,
                  QStringList& faults) {
  inHint = inHint || isKeyHint(item);
  const bool inTree = tree.contains(item);
  if (inHint && inTree) faults << "a key hint is heard: " + item->property("text").toString();
  const bool textual =
      item->inherits("QQuickText") || item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput");
  const QString text = item->property("text").toString();
  if (textual && item->isVisible() && item->opacity() > 0 && !text.trimmed().isEmpty() && !inHint && !spoken &&
      (!inTree || tree.value(item) == QAccessible::NoRole))
    faults << "unread: " + text.left(80) + " (" + QString::fromLatin1(item->metaObject()->className()) + ")";
  spoken = spoken || (inTree && speaksForChildren(tree.value(item)));
  for (QQuickItem* child : item->childItems()) check(child, tree, inHint, spoken, faults);
}

}  // namespace unread_detail

// One line per fault; empty when the screen reader reads the window whole.
inline QStringList unreadTexts(QQuickWindow& window) {
  QHash<QObject*, QAccessible::Role> tree;
  unread_detail::gather(QAccessible::queryAccessibleInterface(&window), tree, 0);
  QStringList faults;
  unread_detail::check(window.contentItem(), tree, false, false, faults);
  return faults;
}

}  // namespace orvane::testing
