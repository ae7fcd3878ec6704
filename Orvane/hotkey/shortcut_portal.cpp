/*
 * Drives the desktop's shortcut portal over D-Bus as a small state machine that advances on
 * signals. bind drops the old session and sends CreateSession; the Response to it stores the new
 * session and sends BindShortcuts, and the Response to that ends in bound. step_ tells onResponse
 * which of the two answers it holds, pendingRequest_ names the one request being listened to, and
 * serial_ marks replies that have been overtaken. An error reply or a refusing Response goes
 * through fail, which closes the session and emits refused.
 */
#include "Orvane/hotkey/shortcut_portal.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

#include <utility>

#include "Orvane/hotkey/key_map.h"

Q_LOGGING_CATEGORY(lcPortal, "orvane.hotkey")

namespace orvane::portal_detail {

// One entry of BindShortcuts' a(sa{sv}): the shortcut's id and its options.
struct Shortcut {
  QString id;
  QVariantMap options;
};

// The order id, then options, inside one structure is what gives the (sa{sv}) signature; the
// reading operator below must mirror it.
QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut) {
  argument.beginStructure();
  argument << shortcut.id << shortcut.options;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut) {
  argument.beginStructure();
  argument >> shortcut.id >> shortcut.options;
  argument.endStructure();
  return argument;
}

}  // namespace orvane::portal_detail

Q_DECLARE_METATYPE(orvane::portal_detail::Shortcut)

namespace orvane {

namespace {

using portal_detail::Shortcut;

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// The xkb names of the keysyms a stored key can have that are not their
// own character.
QString keysymName(uint32_t keysym) {
  // Keysyms of printable ASCII equal their character codes, so character literals can stand beside
  // the 0xff.. values. These names must win over the plain character, since the trigger format
  // wants "space" or "slash" there. A keysym in neither the table nor the ranges below gives an
  // empty name, which trigger turns into nullopt.
  static const std::pair<uint32_t, const char*> named[] = {
      {' ', "space"},      {0xff0d, "Return"},   {0xff09, "Tab"},       {0xff1b, "Escape"},   {'=', "equal"},
      {'-', "minus"},      {'[', "bracketleft"}, {']', "bracketright"}, {'\'', "apostrophe"}, {';', "semicolon"},
      {'\\', "backslash"}, {',', "comma"},       {'/', "slash"},        {'.', "period"},      {'`', "grave"},
  };
  for (const auto& [sym, name] : named)
    if (sym == keysym) return QString::fromLatin1(name);
  if ((keysym >= 'a' && keysym <= 'z') || (keysym >= '0' && keysym <= '9')) return QString(QChar(char16_t(keysym)));
  return {};
}

// A session handle can arrive as a plain string or as an object path. Reducing both to a string
// lets onActivated compare its argument with the stored session_.
QString pathOf(const QVariant& value) {
  if (value.userType() == qMetaTypeId<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
  return value.toString();
}

}  // namespace

ShortcutPortal::ShortcutPortal(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
  // Qt can only marshal and unpack these custom types once they are registered, so this has to
  // precede the first BindShortcuts call.
  qDBusRegisterMetaType<Shortcut>();
  qDBusRegisterMetaType<QList<Shortcut>>();
  // Connected once for the object's whole life and not per session, which is why onActivated has
  // to check the session and the id itself.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this, SLOT(onActivated(QDBusMessage)));
}

ShortcutPortal::~ShortcutPortal() { closeSession(); }

// The modifiers come out in a fixed order whatever the mask: 49 with 0x1800 has the 0x1000 and
// 0x800 bits, giving "CTRL+ALT+space".
std::optional<QString> ShortcutPortal::trigger(const kelvo::HotKey& key) {
  const std::optional<uint32_t> keysym = keysymOfStoredKey(key.keyCode);
  const QString name = keysym ? keysymName(*keysym) : QString();
  if (name.isEmpty()) return std::nullopt;
  QStringList parts;
  if (key.modifiers & kStoredControl) parts << QStringLiteral("CTRL");
  if (key.modifiers & kStoredAlt) parts << QStringLiteral("ALT");
  if (key.modifiers & kStoredShift) parts << QStringLiteral("SHIFT");
  if (key.modifiers & kStoredSuper) parts << QStringLiteral("LOGO");
  parts << name;
  return parts.join(u'+');
}

// Can be called again at any stage: closeSession also stops listening to a request still pending.
// A key without a trigger leaves trigger_ empty and the binding goes ahead without a preferred
// one.
void ShortcutPortal::bind(const kelvo::HotKey& key) {
  key_ = key;
  closeSession();
  const std::optional<QString> wanted = trigger(key);
  trigger_ = wanted.value_or(QString());
  step_ = Step::creating;
  // A fresh number per request keeps request paths distinct: the first bind uses orvane1 for
  // CreateSession and orvane2 for BindShortcuts.
  const QString token = QStringLiteral("orvane%1").arg(++serial_);
  // Listening starts before the call goes out, so a quick Response cannot slip past.
  awaitResponse(requestPath(token));
  call(QStringLiteral("CreateSession"),
       {QVariantMap{{QStringLiteral("handle_token"), token}, {QStringLiteral("session_handle_token"), token}}});
}

QString ShortcutPortal::requestPath(const QString& token) const {
  // The portal names a request after the caller's unique name: ":1.42"
  // becomes "1_42".
  QString sender = bus_.baseService().mid(1);
  // With sender ":1.42" and token "orvane1" the path ends in "/request/1_42/orvane1".
  sender.replace(u'.', u'_');
  return kPath + QStringLiteral("/request/") + sender + u'/' + token;
}

// Keeps at most one Response subscription by dropping the previous one first; an empty path only
// unsubscribes.
void ShortcutPortal::awaitResponse(const QString& path) {
  const QString response = QStringLiteral("Response");
  if (!pendingRequest_.isEmpty())
    bus_.disconnect(kService, pendingRequest_, kRequest, response, this, SLOT(onResponse(QDBusMessage)));
  pendingRequest_ = path;
  if (!path.isEmpty()) bus_.connect(kService, path, kRequest, response, this, SLOT(onResponse(QDBusMessage)));
}

void ShortcutPortal::call(const QString& method, const QVariantList& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  message.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  const int serial = serial_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, serial, method](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    // bindShortcut raises serial_ too, so a CreateSession reply handled after its own Response
    // stops here and cannot move pendingRequest_ back to the finished request.
    if (serial != serial_) return;  // a later bind replaced this one
    const QDBusPendingReply<QDBusObjectPath> reply = *done;
    if (reply.isError()) return fail(method + QStringLiteral(": ") + reply.error().message());
    // A portal older than the handle_token option picks a path of its own.
    if (reply.value().path() != pendingRequest_) awaitResponse(reply.value().path());
  });
}

void ShortcutPortal::onResponse(const QDBusMessage& message) {
  // A Response already queued for a request since replaced can still be delivered, so the path is
  // checked again here.
  if (message.path() != pendingRequest_ || step_ == Step::idle) return;
  awaitResponse({});
  const QVariantList arguments = message.arguments();
  const uint code = arguments.value(0).toUInt();
  const QVariantMap results = qdbus_cast<QVariantMap>(arguments.value(1));
  // Code 0 is success and 1 a cancel by the user; other values count as a failure of the portal.
  if (code != 0) return fail(code == 1 ? QStringLiteral("the user cancelled") : QStringLiteral("the portal failed"));
  if (step_ == Step::creating) {
    session_ = pathOf(results.value(QStringLiteral("session_handle")));
    if (session_.isEmpty()) return fail(QStringLiteral("CreateSession gave no session"));
    return bindShortcut();
  }
  step_ = Step::idle;
  QString described;
  // The desktop may settle on other keys than those preferred, so its own description goes first.
  // Without one, the signal carries the key's display text.
  for (const Shortcut& shortcut : qdbus_cast<QList<Shortcut>>(results.value(QStringLiteral("shortcuts"))))
    if (shortcut.id == QLatin1String(kShortcutId))
      described = shortcut.options.value(QStringLiteral("trigger_description")).toString();
  qCInfo(lcPortal).noquote() << "the desktop's shortcut portal holds the ask shortcut"
                             << (described.isEmpty() ? trigger_ : described);
  Q_EMIT bound(described.isEmpty() ? QString::fromStdString(key_.display) : described);
}

void ShortcutPortal::bindShortcut() {
  step_ = Step::binding;
  const QString token = QStringLiteral("orvane%1").arg(++serial_);
  QVariantMap options{{QStringLiteral("description"), QStringLiteral("Open or close the ask panel")}};
  // With no preferred trigger the option is left out altogether, leaving the choice of keys to the
  // desktop.
  if (!trigger_.isEmpty()) options.insert(QStringLiteral("preferred_trigger"), trigger_);
  const QList<Shortcut> shortcuts{{QString::fromLatin1(kShortcutId), options}};
  awaitResponse(requestPath(token));
  // session_ is held as a string but the method takes an object path, hence the wrapping. The
  // empty string is the parent window argument: no window is named.
  call(QStringLiteral("BindShortcuts"), {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts),
                                         QString(), QVariantMap{{QStringLiteral("handle_token"), token}}});
}

void ShortcutPortal::onActivated(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (session_.isEmpty() || step_ == Step::creating) return;
  if (pathOf(arguments.value(0)) != session_ || arguments.value(1).toString() != QLatin1String(kShortcutId)) return;
  Q_EMIT activated();
}

// Close is sent without waiting for an answer. Clearing session_ makes onActivated ignore late
// presses from the old session and makes a second call here do nothing more.
void ShortcutPortal::closeSession() {
  awaitResponse({});
  if (session_.isEmpty()) return;
  bus_.asyncCall(QDBusMessage::createMethodCall(kService, session_, kSession, QStringLiteral("Close")));
  session_.clear();
}

// refused is emitted last, when the state is idle and the session gone, so a slot may call bind
// again straight away.
void ShortcutPortal::fail(const QString& why) {
  qCInfo(lcPortal).noquote() << "no global shortcut from the desktop's portal:" << why;
  step_ = Step::idle;
  closeSession();
  Q_EMIT refused();
}

}  // namespace orvane
