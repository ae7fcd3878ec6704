// A stand-in for the desktop portal's settings on a private session bus, so
// the app can be shown as the desktop would show it in a chosen colour
// scheme without changing the app: it answers
// org.freedesktop.portal.Settings Read, ReadOne and ReadAll for
// org.freedesktop.appearance color-scheme, and nothing else.
//   portal_stand_in light|dark
// It prints "ready" once it holds the portal's name, and runs until killed.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <cstdio>

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

using SettingsMap = QMap<QString, QVariantMap>;

class Portal final : public QDBusVirtualObject {
 public:
  explicit Portal(uint scheme) : scheme_(scheme) {}

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.portal.Settings\">"
        "<method name=\"Read\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"v\" direction=\"out\"/></method>"
        "<method name=\"ReadOne\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"v\" direction=\"out\"/></method>"
        "<method name=\"ReadAll\"><arg type=\"as\" direction=\"in\"/>"
        "<arg type=\"a{sa{sv}}\" direction=\"out\"/></method>"
        "<signal name=\"SettingChanged\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"v\"/></signal>"
        "<property name=\"version\" type=\"u\" access=\"read\"/>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String(kInterface)) return false;
    const QVariantList args = message.arguments();
    const QString member = message.member();
    QDBusMessage reply;
    if ((member == "Read" || member == "ReadOne") && args.size() == 2) {
      if (args[0].toString() != kNamespace || args[1].toString() != kKey) {
        reply = message.createErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      } else {
        QVariant value = QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme_)));
        // Read answers the value wrapped once more than ReadOne does.
        if (member == "Read") value = QVariant::fromValue(QDBusVariant(value));
        reply = message.createReply(value);
      }
    } else if (member == "ReadAll") {
      SettingsMap all;
      all[kNamespace][kKey] = QVariant::fromValue(scheme_);
      reply = message.createReply(QVariant::fromValue(all));
    } else {
      reply = message.createErrorReply(QDBusError::UnknownMethod, member);
    }
    connection.send(reply);
    return true;
  }

 private:
  uint scheme_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString scheme = argc == 2 ? QString::fromLocal8Bit(argv[1]) : QString();
  if (scheme != "light" && scheme != "dark") {
    std::fprintf(stderr, "usage: portal_stand_in light|dark\n");
    return 2;
  }
  qDBusRegisterMetaType<SettingsMap>();
  QDBusConnection bus = QDBusConnection::sessionBus();
  // 1 prefers dark, 2 prefers light.
  Portal portal(scheme == "dark" ? 1u : 2u);
  if (!bus.isConnected() || !bus.registerVirtualObject(kPath, &portal) || !bus.registerService(kService)) {
    std::fprintf(stderr, "portal_stand_in: could not take %s on the session bus\n", kService);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}
