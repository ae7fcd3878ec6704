/*
 * Claims a bus name for the running instance, or passes a launch request to the instance that
 * holds it. Calls that arrive over the bus go through one queue: each waits for the bus to say
 * which user its caller is, then emits its signal and gets its reply, in arrival order. The
 * answers are cached per caller, so a known caller costs no further question. Slots called
 * directly, outside the bus, emit at once.
 */
#include "Orvane/shell/single_instance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "KelvoCore/log.h"
#include "Orvane/shell/bus_reading.h"

namespace orvane::shell {
namespace {

constexpr int callTimeoutMs = 10000;
// The size at which the cache of callers is emptied before the next one is added.
constexpr qsizetype kKnownCallers = 256;

}  // namespace

QString busName(const QString& dataRoot) {
  const QByteArray digest = QCryptographicHash::hash(dataRoot.toUtf8(), QCryptographicHash::Sha256).toHex();
  return QStringLiteral("com.marlet.orvane.r") + QString::fromLatin1(digest.left(16));
}

InstanceServer::InstanceServer(QString busName, QObject* parent)
    : InstanceServer(std::move(busName), QDBusConnection::sessionBus(), parent) {}

InstanceServer::InstanceServer(QString busName, QDBusConnection bus, QObject* parent)
    : QObject(parent), name_(std::move(busName)), bus_(std::move(bus)) {}

InstanceServer::~InstanceServer() {
  // After a failed claim there is nothing to give back: claim() has already withdrawn the object
  // when the name was taken.
  if (!registered_) return;
  bus_.unregisterService(name_);
  bus_.unregisterObject(QString::fromLatin1(kObjectPath));
}

InstanceServer::Claim InstanceServer::claim() {
  QDBusConnection& bus = bus_;
  if (!bus.isConnected()) {
    kelvo::log::info("app", "no session bus: a second start will not find this one");
    return Claim::noBus;
  }
  // Before anything is served: a call of any size must not stop the
  // connection.
  keepReadingLargeMessages(bus);
  // The object first, so that no call finds the name without it.
  if (!bus.registerObject(QString::fromLatin1(kObjectPath), this, QDBusConnection::ExportScriptableSlots)) {
    kelvo::log::error("app", "the shell's bus object could not be registered");
    return Claim::noBus;
  }
  // Qt's default is not to queue for the name, so false means this start has to forward its
  // request or give up; the object goes again, as nobody should reach it here.
  if (!bus.registerService(name_)) {
    bus.unregisterObject(QString::fromLatin1(kObjectPath));
    return Claim::taken;
  }
  registered_ = true;
  return Claim::first;
}

bool InstanceServer::forward(const LaunchRequest& request) const {
  QDBusConnection bus = bus_;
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
  for (const std::string& url : request.urls) {
    const QString link = QString::fromStdString(url);
    // Counted in UTF-16 units, the same measure OpenURL applies on the other side; the log line
    // gives bytes of UTF-8. The remaining links are still sent.
    if (link.size() > kMaxArgumentLength) {
      kelvo::log::info("app", "ignored an argument of " + std::to_string(url.size()) + " bytes: too long for a link");
      ok = false;
      continue;
    }
    // The call stands left of && so that it is made even after an earlier failure; one failure
    // still makes the result false.
    ok = call("OpenURL", {link}) && ok;
  }
  if (request.toggleAsk) ok = call("ToggleAsk", {}) && ok;
  // A bare start asks for the inbox. A request whose links were all too long does not come here,
  // since urls is not empty.
  if (request.urls.empty() && !request.toggleAsk) ok = call("ShowInbox", {});
  return ok;
}

void InstanceServer::whenFromThisUser(std::function<void()> act) {
  if (!calledFromDBus()) {
    act();
    return;
  }
  // The reply is sent from admitReady(), maybe after the slot has returned, so the message is
  // stored with the action.
  setDelayedReply(true);
  const QString caller = message().service();
  admissions_.push_back({message(), std::move(act), std::nullopt});
  if (const auto known = callers_.constFind(caller); known != callers_.constEnd()) {
    // A known caller still joins the queue's end, so its call cannot overtake an earlier one that
    // waits for an answer.
    admissions_.back().allowed = *known;
    admitReady();
    return;
  }
  // One question per caller is enough: its answer settles every waiting call of that caller.
  if (asking_.contains(caller)) return;
  asking_.insert(caller);
  QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("GetConnectionUnixUser"));
  ask << caller;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask, callTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, caller](QDBusPendingCallWatcher* answered) {
    answered->deleteLater();
    asking_.remove(caller);
    const QDBusPendingReply<uint> uid = *answered;
    // A failed or timed-out question leaves uid invalid, which counts as refused.
    const bool allowed = uid.isValid() && uid.value() == getuid();
    // A caller gone before the answer is not remembered.
    if (uid.isValid()) {
      // Emptying the whole cache only costs new questions; calls already decided carry their own
      // answer.
      if (callers_.size() >= kKnownCallers) callers_.clear();
      callers_.insert(caller, allowed);
    }
    for (Admission& admission : admissions_)
      if (!admission.allowed && admission.call.service() == caller) admission.allowed = allowed;
    admitReady();
  });
}

void InstanceServer::admitReady() {
  // Stops at the first undecided call. With A undecided and B allowed, B waits; once A is
  // answered, both leave in this loop.
  while (!admissions_.empty() && admissions_.front().allowed) {
    // Taken off the queue before the action runs, so a nested admitReady() cannot run it twice.
    Admission admission = std::move(admissions_.front());
    admissions_.pop_front();
    if (!*admission.allowed) {
      kelvo::log::error("app", "refused a shell call from another user");
      bus_.send(admission.call.createErrorReply(QDBusError::AccessDenied,
                                                QStringLiteral("Orvane serves only its own user.")));
      continue;
    }
    // Done before the reply, so a second start ends once its request is.
    admission.act();
    bus_.send(admission.call.createReply());
  }
}

void InstanceServer::OpenURL(const QString& url) {
  // Judged before the queue, so an oversized link is neither stored nor worth a question. A direct
  // call has no message to answer.
  if (url.size() > kMaxArgumentLength) {
    kelvo::log::error("app", "refused a link of " + std::to_string(url.size()) + " characters");
    if (calledFromDBus()) sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("That is too long for a link."));
    return;
  }
  whenFromThisUser([this, url] { Q_EMIT urlOpened(url); });
}

void InstanceServer::ToggleAsk() {
  whenFromThisUser([this] { Q_EMIT askToggled(); });
}

void InstanceServer::ShowInbox() {
  whenFromThisUser([this] { Q_EMIT inboxShown(); });
}

}  // namespace orvane::shell
