#include "Orvane/shell/single_instance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "KelvoCore/log.h"

namespace orvane::shell {
namespace {

constexpr int callTimeoutMs = 10000;

}  // namespace

QString busName(const QString& dataRoot) {
  const QByteArray digest = QCryptographicHash::hash(dataRoot.toUtf8(), QCryptographicHash::Sha256).toHex();
  return QStringLiteral("com.marlet.orvane.r") + QString::fromLatin1(digest.left(16));
}

InstanceServer::InstanceServer(QString busName, QObject* parent) : QObject(parent), name_(std::move(busName)) {}

InstanceServer::~InstanceServer() {
  if (!registered_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterService(name_);
  bus.unregisterObject(QString::fromLatin1(kObjectPath));
}

InstanceServer::Claim InstanceServer::claim() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    kelvo::log::info("app", "no session bus: a second start will not find this one");
    return Claim::noBus;
  }
  // The object first, so that no call finds the name without it.
  if (!bus.registerObject(QString::fromLatin1(kObjectPath), this, QDBusConnection::ExportScriptableSlots)) {
    kelvo::log::error("app", "the shell's bus object could not be registered");
    return Claim::noBus;
  }
  if (!bus.registerService(name_)) {
    bus.unregisterObject(QString::fromLatin1(kObjectPath));
    return Claim::taken;
  }
  registered_ = true;
  return Claim::first;
}

bool InstanceServer::forward(const LaunchRequest& request) const {
  QDBusConnection bus = QDBusConnection::sessionBus();
  auto call = [&](const char* method, const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(name_, QString::fromLatin1(kObjectPath),
                                                          QString::fromLatin1(kInterface), QString::fromLatin1(method));
    message.setArguments(arguments);
    const QDBusMessage reply = bus.call(message, QDBus::Block, callTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
      kelvo::log::error("app", "the running Orvane did not take the request: " + reply.errorMessage().toStdString());
      return false;
    }
    return true;
  };
  for (const std::string& option : request.unknown) kelvo::log::info("app", "ignored an unknown option: " + option);
  bool ok = true;
  for (const std::string& url : request.urls) ok = call("OpenURL", {QString::fromStdString(url)}) && ok;
  if (request.toggleAsk) ok = call("ToggleAsk", {}) && ok;
  if (request.urls.empty() && !request.toggleAsk) ok = call("ShowInbox", {});
  return ok;
}

bool InstanceServer::fromThisUser() const {
  if (!calledFromDBus()) return true;
  const QDBusReply<uint> uid = connection().interface()->serviceUid(message().service());
  if (uid.isValid() && uid.value() == getuid()) return true;
  kelvo::log::error("app", "refused a shell call from another user");
  sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Orvane serves only its own user."));
  return false;
}

void InstanceServer::OpenURL(const QString& url) {
  if (fromThisUser()) Q_EMIT urlOpened(url);
}

void InstanceServer::ToggleAsk() {
  if (fromThisUser()) Q_EMIT askToggled();
}

void InstanceServer::ShowInbox() {
  if (fromThisUser()) Q_EMIT inboxShown();
}

}  // namespace orvane::shell
