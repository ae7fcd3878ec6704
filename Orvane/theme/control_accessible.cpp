#include "Orvane/theme/control_accessible.h"

#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>
#include <QAccessible>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QObject>
#include <QQuickItem>

#include <cstring>
#include <string>

#include "KelvoCore/log.h"

namespace orvane {
namespace {

constexpr char kRole[] = "accessibleRole";
constexpr char kChecked[] = "accessibleChecked";
constexpr char kValue[] = "accessibleValue";
constexpr char kLabel[] = "accessibleLabel";
constexpr char kActions[] = "accessibleActions";

bool declares(const QObject* object, const char* name) { return object->metaObject()->indexOfProperty(name) >= 0; }

// Tells assistive technology when a declared property changes, as Qt does
// for its own: a checked or enabled state, a value, a name.
class Relay final : public QObject {
  Q_OBJECT
 public:
  static Relay& shared() {
    static Relay relay;
    return relay;
  }

  void watch(QQuickItem* item) {
    connect(item, &QQuickItem::enabledChanged, this, &Relay::enabledChanged, Qt::UniqueConnection);
    follow(item, kChecked, "checkedChanged()");
    follow(item, kValue, "valueChanged()");
    follow(item, kLabel, "nameChanged()");
  }

 private Q_SLOTS:
  void enabledChanged() {
    QAccessible::State changed;
    changed.disabled = true;
    QAccessibleStateChangeEvent event(sender(), changed);
    QAccessible::updateAccessibility(&event);
  }
  void checkedChanged() {
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(sender(), changed);
    QAccessible::updateAccessibility(&event);
  }
  void valueChanged() {
    QAccessibleValueChangeEvent event(sender(), sender()->property("value"));
    QAccessible::updateAccessibility(&event);
  }
  void nameChanged() {
    QAccessibleEvent event(sender(), QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }

 private:
  void follow(QQuickItem* item, const char* property, const char* slot) {
    const QMetaObject* meta = item->metaObject();
    const int index = meta->indexOfProperty(property);
    if (index < 0 || !meta->property(index).hasNotifySignal()) return;
    const QMetaMethod receiver = metaObject()->method(metaObject()->indexOfSlot(slot));
    connect(item, meta->property(index).notifySignal(), this, receiver, Qt::UniqueConnection);
  }
};

class ControlAccessible final : public QAccessibleQuickItem {
 public:
  explicit ControlAccessible(QQuickItem* item) : QAccessibleQuickItem(item) { Relay::shared().watch(item); }

  QAccessible::Role role() const override {
    if (declares(item(), kRole)) {
      bool ok = false;
      const int role = item()->property(kRole).toInt(&ok);
      if (ok && role >= 0) return static_cast<QAccessible::Role>(role);
    }
    return QAccessibleQuickItem::role();
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleQuickItem::state();
    if (!item()->isEnabled()) state.disabled = true;
    if (declares(item(), kChecked)) {
      state.checkable = true;
      state.checked = item()->property(kChecked).toBool();
    }
    return state;
  }

  QString text(QAccessible::Text type) const override {
    // A masked field's own name is withheld by Qt Quick, not a secret.
    if (type == QAccessible::Name && declares(item(), kLabel)) {
      const QString label = item()->property(kLabel).toString();
      if (!label.isEmpty()) return label;
    }
    if (type == QAccessible::Value && declares(item(), kValue)) return item()->property(kValue).toString();
    return QAccessibleQuickItem::text(type);
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleQuickItem::actionNames();
    names.removeDuplicates();
    for (const QString& name : named())
      if (!names.contains(name)) names.append(name);
    return names;
  }

  void doAction(const QString& name) override {
    if (named().contains(name)) {
      QMetaObject::invokeMethod(item(), "accessibleAction", Q_ARG(QString, name));
      return;
    }
    // A radio button's toggle is its press: the control would otherwise
    // set its own checked state, which follows the stored choice only.
    if (name == toggleAction() && declares(item(), kChecked) && actionNames().contains(pressAction())) {
      QAccessibleQuickItem::doAction(pressAction());
      return;
    }
    QAccessibleQuickItem::doAction(name);
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    // The value as text: what a screen reader says for a spin box.
    if (type == QAccessible::TextInterface && declares(item(), kValue))
      return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleQuickItem::interface_cast(type);
  }

 private:
  QStringList named() const {
    return declares(item(), kActions) ? item()->property(kActions).toStringList() : QStringList();
  }
};

// The Qt Quick class an item is made of, past the types QML declares on it.
const char* quickClass(const QObject* object) {
  const QMetaObject* meta = object->metaObject();
  while (meta && (strstr(meta->className(), "_QMLTYPE_") || strstr(meta->className(), "_QML_")))
    meta = meta->superClass();
  return meta ? meta->className() : "";
}

QAccessibleInterface* controlFactory(const QString& className, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  // Decided once, at the item's own class; items of the app's own C++
  // classes keep whatever interface their code gives them.
  if (!item || className != QLatin1String(object->metaObject()->className())) return nullptr;
  if (strncmp(quickClass(object), "QQuick", 6) != 0) return nullptr;
  if (!QQuickItemPrivate::get(item)->isAccessible) return nullptr;
  return new ControlAccessible(item);
}

}  // namespace

bool installControlAccessibility(const char* loadedQt) {
  // Qt Quick installs its factory when its library loads; the last one
  // installed is asked first.
  static const bool installed = [loadedQt] {
    if (std::strcmp(loadedQt, QT_VERSION_STR) != 0) {
      kelvo::log::write("app", kelvo::log::Level::notice,
                        std::string("Qt ") + loadedQt +
                            " is loaded but Orvane was built with Qt " QT_VERSION_STR
                            ": its controls keep Qt Quick's own accessible interface, which says less to a screen "
                            "reader (rebuild Orvane against this Qt)");
      return false;
    }
    QAccessible::installFactory(controlFactory);
    return true;
  }();
  return installed;
}

}  // namespace orvane

#include "control_accessible.moc"
