/*
 * Sends desktop notifications over D-Bus without blocking. post() decides whether one is wanted
 * and queues it; pump() starts the next call, with check() going ahead of the first send(). The
 * reply handlers of both clear busy_ and call pump() again, so the queue drains by itself. shown_
 * ties the server's ids to agents: send() fills it, closed() prunes it and actionInvoked() looks
 * clicks up in it.
 */
#include "Orvane/tray/notifier.h"

#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QVariantMap>

#include "KelvoCore/brand.h"
#include "KelvoCore/log.h"
#include "Orvane/tray/status_menu.h"
#include "Orvane/user_defaults.h"

namespace orvane {
namespace {

constexpr const char* kLog = "notify";

QString escapedMarkup(const QString& text) { return text.toHtmlEscaped(); }

}  // namespace

Notifier::Notifier(UserDefaults& defaults, QDBusConnection bus, Options options, QObject* parent)
    : QObject(parent), defaults_(defaults), bus_(std::move(bus)), options_(std::move(options)) {
  if (!options_.active)
    options_.active = [] {
      return applicationActive(QGuiApplication::applicationState(), QGuiApplication::focusWindow());
    };
  bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(QDBusMessage)));
  bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(closed(QDBusMessage)));
}

bool Notifier::applicationActive(Qt::ApplicationState state, const QWindow* focusWindow) {
  return state == Qt::ApplicationActive && focusWindow && focusWindow->isVisible() &&
         !(focusWindow->windowStates() & Qt::WindowMinimized);
}

bool Notifier::enabled() const {
  // Unset counts as on, and only the exact text "false" turns it off: "0" or "False" does not.
  const std::optional<std::string> value = defaults_.string(kEnabledKey);
  return !value || *value != "false";
}

void Notifier::post(const kelvo::Agent& agent, bool needsYou) {
  // Judged once, here: an entry already queued is still sent if the app becomes active before its
  // turn.
  if (!enabled() || options_.active()) return;
  queue_.push_back({QString::fromStdString(agent.id.rawValue), needsYou, cutTitle(agent.title, kTitleLength)});
  pump();
}

void Notifier::pump() {
  if (busy_ || queue_.empty()) return;
  busy_ = true;
  // The entry that led to the check stays at the front of the queue until the answer: success lets
  // the next pump() send it, failure pops it. With two posts waiting and no service, the first is
  // dropped and the second still goes to Notify.
  if (!asked_) {
    asked_ = true;
    check();
    return;
  }
  const Pending next = queue_.front();
  queue_.pop_front();
  send(next);
}

void Notifier::check() {
  const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      capabilities_ = reply.arguments().first().toStringList();
    } else {
      kelvo::log::info(kLog, "no notification service on the session bus (" + reply.errorName().toStdString() +
                                 "); the first notification is dropped");
      queue_.pop_front();
    }
    // Cleared before pump(), which returns at once while it is set; the other way round the queue
    // would stall.
    busy_ = false;
    pump();
  });
}

void Notifier::send(const Pending& notification) {
  const QString body = notification.needsYou ? QStringLiteral("Needs you") : QStringLiteral("Finished");
  const bool markup = capabilities_ && capabilities_->contains("body-markup");
  const auto key = std::pair(notification.agent, notification.needsYou);
  const auto earlier = shown_.find(key);
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  // An id of 0 asks for a new notification; the closing -1 leaves the expiry to the server.
  call << QString::fromUtf8(kelvo::Brand::name.data(), kelvo::Brand::name.size())
       << uint(earlier == shown_.end() ? 0 : earlier->second) << QString() << notification.title
       << (markup ? escapedMarkup(body) : body) << QStringList{"default", "Open"} << QVariantMap{} << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  // The key is captured by value: `notification` refers to a local of pump(), gone when the reply
  // arrives.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, key](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
      shown_[key] = reply.arguments().first().toUInt();
    busy_ = false;
    pump();
  });
}

void Notifier::actionInvoked(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  if (args.size() != 2 || args[1].toString() != "default") return;
  const uint id = args[0].toUInt();
  // The ids are the map's values, so a click is found by a scan; an id that is not there is
  // ignored.
  for (const auto& [key, shown] : shown_) {
    if (shown == id) {
      Q_EMIT openInbox(key.first);
      return;
    }
  }
}

void Notifier::closed(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  if (args.isEmpty()) return;
  const uint id = args[0].toUInt();
  // The server forgets a closed notification; a later one starts afresh.
  std::erase_if(shown_, [id](const auto& entry) { return entry.second == id; });
}

}  // namespace orvane
