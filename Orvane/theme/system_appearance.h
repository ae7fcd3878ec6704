#pragma once
// Whether the desktop prefers dark: the desktop portal's
// org.freedesktop.appearance "color-scheme" (1 dark, 2 light) when a portal
// answers with a preference, otherwise the lightness of the application
// palette's window colour (Qt 6.4 has no colour-scheme hint of its own).
// Follows the portal's SettingChanged signal and palette changes. Main thread.
//
// Also the desktop's wish for less motion and more contrast, which Qt 6.4
// does not read:
//  - reduced motion: GNOME's org.gnome.desktop.interface enable-animations
//    false, or KDE's AnimationDurationFactor 0, each through the portal
//    where it serves them, KDE's also from kdeglobals in the config folder
//    (watched: KDE rewrites it when the setting changes);
//  - increased contrast: the portal's org.freedesktop.appearance contrast
//    1, GNOME's org.gnome.desktop.a11y.interface high-contrast, or a GTK
//    theme named HighContrast (the portal's gtk-theme or GTK_THEME).
// Any one source asking for it is enough.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include <optional>

namespace orvane {

class SystemAppearance : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY accessibilityChanged)
  Q_PROPERTY(bool increasedContrast READ increasedContrast NOTIFY accessibilityChanged)

 public:
  static constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";

  // Asks the portal on `bus` at once; until it answers, the palette decides.
  // `kdeGlobals`: KDE's settings file; empty: the one in the user's config
  // folder.
  explicit SystemAppearance(QDBusConnection bus, QObject* parent = nullptr, QString kdeGlobals = {});
  // One for the process, on the session bus, made on first use.
  static SystemAppearance& shared();

  bool dark() const { return dark_; }
  // The portal's preference when it gave one: true dark, false light.
  std::optional<bool> portalPreference() const { return portal_; }
  bool reduceMotion() const { return reduceMotion_; }
  bool increasedContrast() const { return increasedContrast_; }

  // KDE's AnimationDurationFactor from the text of a kdeglobals file.
  static std::optional<double> animationFactor(const QString& kdeglobals);

 Q_SIGNALS:
  void darkChanged();
  // The application palette changed (dark or not).
  void paletteChanged();
  void accessibilityChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private Q_SLOTS:
  void settingChanged(const QDBusMessage& message);

 private:
  void readPortal();
  void read(const char* group, const char* key);
  void take(const QString& group, const QString& key, const QVariant& value);
  void takeScheme(const QVariant& value);
  void readKdeGlobals();
  void update();
  void updateAccessibility();
  static bool paletteIsDark();

  QDBusConnection bus_;
  std::optional<bool> portal_;
  bool dark_ = false;

  // What each source says; none while it has said nothing.
  std::optional<bool> gnomeAnimations_;
  std::optional<double> kdeFactorPortal_;
  std::optional<double> kdeFactorFile_;
  std::optional<bool> portalContrast_;
  std::optional<bool> gnomeHighContrast_;
  QString gtkTheme_;
  QString kdeGlobals_;
  QFileSystemWatcher watcher_;
  bool reduceMotion_ = false;
  bool increasedContrast_ = false;
};

}  // namespace orvane
