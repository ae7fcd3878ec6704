#pragma once
// Reads a running app as a screen reader does: the names and the texts in
// its accessible tree, over AT-SPI on the session's accessibility bus
// (at-spi-bus-launcher, started by the session bus on the first question),
// so these are the sentences on screen. The app must run with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QStringList>

namespace orvane::testing {

// One accessible object: the bus name of its app and its object path.
struct AccessibleRef {
  QString service;
  QDBusObjectPath path;
};

inline QDBusArgument& operator<<(QDBusArgument& out, const AccessibleRef& ref) {
  out.beginStructure();
  out << ref.service << ref.path;
  out.endStructure();
  return out;
}

inline const QDBusArgument& operator>>(const QDBusArgument& in, AccessibleRef& ref) {
  in.beginStructure();
  in >> ref.service >> ref.path;
  in.endStructure();
  return in;
}

}  // namespace orvane::testing

Q_DECLARE_METATYPE(orvane::testing::AccessibleRef)

namespace orvane::testing {

class AccessibleTexts {
 public:
  // False when the session has no accessibility bus.
  bool connect() {
    qDBusRegisterMetaType<AccessibleRef>();
    qDBusRegisterMetaType<QList<AccessibleRef>>();
    QDBusInterface launcher("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", QDBusConnection::sessionBus());
    const QDBusReply<QString> address = launcher.call("GetAddress");
    if (!address.isValid() || address.value().isEmpty()) return false;
    bus_ = QDBusConnection::connectToBus(address.value(), "orvane-test-accessibility");
    return bus_.isConnected();
  }

  // Every non-empty name under the app run by process `pid`, in tree order.
  QStringList of(qint64 pid) {
    QStringList names;
    const auto apps = children({"org.a11y.atspi.Registry", QDBusObjectPath("/org/a11y/atspi/accessible/root")});
    for (const AccessibleRef& app : apps) {
      const QDBusReply<uint> owner = bus_.interface()->servicePid(app.service);
      if (owner.isValid() && qint64(owner.value()) == pid) walk(app, names, 0);
    }
    return names;
  }

 private:
  static constexpr int kDeepest = 40;
  static constexpr qsizetype kMostNames = 4000;

  QList<AccessibleRef> children(const AccessibleRef& ref) {
    QDBusMessage call = QDBusMessage::createMethodCall(ref.service, ref.path.path(), "org.a11y.atspi.Accessible",
                                                       "GetChildren");
    const QDBusReply<QList<AccessibleRef>> reply = bus_.call(call, QDBus::Block, 2000);
    return reply.isValid() ? reply.value() : QList<AccessibleRef>{};
  }

  QString name(const AccessibleRef& ref) {
    QDBusMessage call = QDBusMessage::createMethodCall(ref.service, ref.path.path(),
                                                       "org.freedesktop.DBus.Properties", "Get");
    call << QStringLiteral("org.a11y.atspi.Accessible") << QStringLiteral("Name");
    const QDBusReply<QDBusVariant> reply = bus_.call(call, QDBus::Block, 2000);
    return reply.isValid() ? reply.value().variant().toString() : QString();
  }

  // A text element's characters (a Text item is not named by them).
  QString characters(const AccessibleRef& ref) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(ref.service, ref.path.path(), "org.a11y.atspi.Text", "GetText");
    call << 0 << -1;
    const QDBusReply<QString> reply = bus_.call(call, QDBus::Block, 2000);
    return reply.isValid() ? reply.value() : QString();
  }

  void walk(const AccessibleRef& ref, QStringList& names, int depth) {
    if (depth > kDeepest || names.size() > kMostNames) return;
    const QString text = name(ref);
    if (!text.isEmpty()) names << text;
    if (const QString shown = characters(ref); !shown.isEmpty() && shown != text) names << shown;
    for (const AccessibleRef& child : children(ref)) walk(child, names, depth + 1);
  }

  QDBusConnection bus_{QString()};
};

}  // namespace orvane::testing
