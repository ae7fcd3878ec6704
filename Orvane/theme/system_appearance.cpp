/*
 * Works out whether the desktop is dark, wants less motion or wants more contrast, from the D-Bus
 * settings portal, KDE's kdeglobals file, GTK_THEME and the application palette. Sources are kept
 * in separate fields, which update() and updateAccessibility() combine, emitting darkChanged or
 * accessibilityChanged only when a result differs. Portal replies and change signals both go
 * through take(), file changes through readKdeGlobals() and palette changes through eventFilter().
 */
#include "Orvane/theme/system_appearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QStandardPaths>

namespace orvane {
namespace {

constexpr const char* kAppearanceGroup = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kContrast = "contrast";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
constexpr const char* kEnableAnimations = "enable-animations";
constexpr const char* kGtkTheme = "gtk-theme";
constexpr const char* kGnomeA11y = "org.gnome.desktop.a11y.interface";
constexpr const char* kHighContrast = "high-contrast";
constexpr const char* kKdeGroup = "org.kde.kdeglobals.KDE";
constexpr const char* kAnimationFactor = "AnimationDurationFactor";

bool namesHighContrast(const QString& theme) { return theme.contains(QLatin1String("HighContrast"), Qt::CaseInsensitive); }

std::optional<double> number(const QVariant& value) {
  bool ok = false;
  const double n = value.toDouble(&ok);
  return ok ? std::optional(n) : std::nullopt;
}

// The portal wraps the value in one variant, older versions in two.
QVariant unwrapped(QVariant value) {
  while (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  return value;
}

}  // namespace

SystemAppearance::SystemAppearance(QDBusConnection bus, QObject* parent, QString kdeGlobals)
    : QObject(parent), bus_(std::move(bus)), kdeGlobals_(std::move(kdeGlobals)) {
  // A first value from the palette alone, set without a signal; a scheme from the portal can
  // replace it later.
  dark_ = paletteIsDark();
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
  if (kdeGlobals_.isEmpty())
    kdeGlobals_ = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/kdeglobals";
  gtkTheme_ = qEnvironmentVariable("GTK_THEME");
  // KDE replaces the file when it saves: the folder is watched for its return.
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &SystemAppearance::readKdeGlobals);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &SystemAppearance::readKdeGlobals);
  readKdeGlobals();
  if (bus_.isConnected()) {
    // Subscribed before the first reads, so a change made while they are under way is not missed.
    bus_.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
                 SLOT(settingChanged(QDBusMessage)));
    readPortal();
  }
  updateAccessibility();
}

SystemAppearance& SystemAppearance::shared() {
  // Made on the first call, which belongs after the application object exists: without one there
  // is no palette filter and the palette counts as light.
  static auto* instance = new SystemAppearance(QDBusConnection::sessionBus(), QCoreApplication::instance());
  return *instance;
}

void SystemAppearance::readPortal() {
  read(kAppearanceGroup, kColorScheme);
  read(kAppearanceGroup, kContrast);
  read(kGnomeInterface, kEnableAnimations);
  read(kGnomeInterface, kGtkTheme);
  read(kGnomeA11y, kHighContrast);
  read(kKdeGroup, kAnimationFactor);
}

void SystemAppearance::read(const char* group, const char* key) {
  QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
  call << QString(group) << QString(key);
  // The call does not block. Its reply arrives through the event loop, so until then the other
  // sources decide.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, group = QString(group), key = QString(key)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusMessage reply = w->reply();
            // No portal, or one without this setting: that source says nothing.
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
            take(group, key, reply.arguments().first());
          });
}

void SystemAppearance::take(const QString& group, const QString& key, const QVariant& wrapped) {
  const QVariant value = unwrapped(wrapped);
  if (group == kAppearanceGroup && key == kColorScheme) return takeScheme(value);
  if (group == kAppearanceGroup && key == kContrast) {
    // Only 1 asks for more contrast. Another number clears the wish, and a value that is no number
    // leaves the last one standing.
    if (const auto n = number(value)) portalContrast_ = *n == 1;
  } else if (group == kGnomeInterface && key == kEnableAnimations) {
    // The type is checked because toBool() would also make a bool of numbers and text.
    if (value.metaType() == QMetaType::fromType<bool>()) gnomeAnimations_ = value.toBool();
  } else if (group == kGnomeInterface && key == kGtkTheme) {
    // The portal's theme is the desktop's; GTK_THEME set for this program wins.
    if (qEnvironmentVariableIsEmpty("GTK_THEME")) gtkTheme_ = value.toString();
  } else if (group == kGnomeA11y && key == kHighContrast) {
    if (value.metaType() == QMetaType::fromType<bool>()) gnomeHighContrast_ = value.toBool();
  } else if (group == kKdeGroup && key == kAnimationFactor) {
    // A value that is no number empties this field, and the file's factor counts again.
    kdeFactorPortal_ = number(value);
  } else {
    // A setting not listed above changes nothing, so nothing is recomputed.
    return;
  }
  updateAccessibility();
}

// Returns the first usable factor in the [KDE] group: "[KDE]" followed by "AnimationDurationFactor
// = 0.5" gives 0.5. The same key in another group, a negative number or text that is no number is
// passed over and the search goes on.
std::optional<double> SystemAppearance::animationFactor(const QString& kdeglobals) {
  bool inKde = false;
  for (const QStringView line : QStringView(kdeglobals).split(u'\n')) {
    const QStringView trimmed = line.trimmed();
    if (trimmed.startsWith(u'[')) {
      inKde = trimmed == u"[KDE]";
      continue;
    }
    const auto equals = trimmed.indexOf(u'=');
    if (!inKde || equals < 0 || trimmed.left(equals).trimmed() != QLatin1String(kAnimationFactor)) continue;
    bool ok = false;
    const double factor = trimmed.mid(equals + 1).trimmed().toDouble(&ok);
    if (ok && factor >= 0) return factor;
  }
  return std::nullopt;
}

void SystemAppearance::readKdeGlobals() {
  QFile file(kdeGlobals_);
  // A file that cannot be opened clears the factor, so a deleted file does not leave its old value
  // in force.
  kdeFactorFile_ = file.open(QIODevice::ReadOnly) ? animationFactor(QString::fromUtf8(file.readAll())) : std::nullopt;
  const QString folder = QFileInfo(kdeGlobals_).absolutePath();
  // QFileSystemWatcher drops a file that is removed or replaced, so the path is added again on
  // each read if it is missing from the list.
  if (QFileInfo::exists(kdeGlobals_) && !watcher_.files().contains(kdeGlobals_)) watcher_.addPath(kdeGlobals_);
  if (QFileInfo::exists(folder) && !watcher_.directories().contains(folder)) watcher_.addPath(folder);
  updateAccessibility();
}

void SystemAppearance::updateAccessibility() {
  // The portal speaks for KDE where it serves the factor; the file otherwise.
  const std::optional<double> factor = kdeFactorPortal_ ? kdeFactorPortal_ : kdeFactorFile_;
  // Either source is enough. The factor must be exactly 0: 0.5 shortens animations but does not
  // count as reduced motion.
  const bool reduce = gnomeAnimations_ == false || (factor && *factor == 0);
  const bool contrast = portalContrast_ == true || gnomeHighContrast_ == true || namesHighContrast(gtkTheme_);
  if (reduce == reduceMotion_ && contrast == increasedContrast_) return;
  // Both fields are stored before the one signal, so a listener reads a matching pair.
  reduceMotion_ = reduce;
  increasedContrast_ = contrast;
  Q_EMIT accessibilityChanged();
}

bool SystemAppearance::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
    // Dark is settled first, so a listener of paletteChanged already reads the new value. While
    // the portal names a scheme, update() finds no change here.
    update();
    Q_EMIT paletteChanged();
  }
  return QObject::eventFilter(watched, event);
}

void SystemAppearance::settingChanged(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  // The three arguments are group, key and value; a message of another length is ignored.
  if (args.size() == 3) take(args[0].toString(), args[1].toString(), args[2]);
}

void SystemAppearance::takeScheme(const QVariant& scheme) {
  bool ok = false;
  const uint code = scheme.toUInt(&ok);
  // A value that is no number keeps the last scheme. Otherwise 1 is dark, 2 is light, and other
  // codes empty the field.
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
  // Lightness runs from 0 to 255 and is split at the middle: a window colour of #303030 has 48 and
  // is dark, #f0f0f0 has 240 and is light.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace orvane
