#include "Orvane/theme/system_appearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace orvane {
namespace {

constexpr const char* kAppearanceGroup = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// The portal wraps the value in one variant, older versions in two.
QVariant unwrapped(QVariant value) {
  while (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  return value;
}

}  // namespace

SystemAppearance::SystemAppearance(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  dark_ = paletteIsDark();
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
  if (bus_.isConnected()) {
    bus_.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
                 SLOT(settingChanged(QDBusMessage)));
    readPortal();
  }
}

SystemAppearance& SystemAppearance::shared() {
  static auto* instance = new SystemAppearance(QDBusConnection::sessionBus(), QCoreApplication::instance());
  return *instance;
}

void SystemAppearance::readPortal() {
  QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
  call << QString(kAppearanceGroup) << QString(kColorScheme);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    // No portal, or one without this setting: the palette stays in charge.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    takeScheme(reply.arguments().first());
  });
}

bool SystemAppearance::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
    update();
    Q_EMIT paletteChanged();
  }
  return QObject::eventFilter(watched, event);
}

void SystemAppearance::settingChanged(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  if (args.size() == 3 && args[0].toString() == kAppearanceGroup && args[1].toString() == kColorScheme)
    takeScheme(args[2]);
}

void SystemAppearance::takeScheme(const QVariant& value) {
  const QVariant scheme = unwrapped(value);
  bool ok = false;
  const uint code = scheme.toUInt(&ok);
  if (!ok) return;
  // 0 says "no preference": the palette decides again.
  portal_ = code == 1 ? std::optional(true) : code == 2 ? std::optional(false) : std::nullopt;
  update();
}

void SystemAppearance::update() {
  const bool dark = portal_ ? *portal_ : paletteIsDark();
  if (dark == dark_) return;
  dark_ = dark;
  Q_EMIT darkChanged();
}

bool SystemAppearance::paletteIsDark() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace orvane
