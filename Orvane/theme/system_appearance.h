#pragma once
// Whether the desktop prefers dark: the desktop portal's
// org.freedesktop.appearance "color-scheme" (1 dark, 2 light) when a portal
// answers with a preference, otherwise the lightness of the application
// palette's window colour (Qt 6.4 has no colour-scheme hint of its own).
// Follows the portal's SettingChanged signal and palette changes. Main thread.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <optional>

namespace orvane {

class SystemAppearance : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

 public:
  static constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";

  // Asks the portal on `bus` at once; until it answers, the palette decides.
  explicit SystemAppearance(QDBusConnection bus, QObject* parent = nullptr);
  // One for the process, on the session bus, made on first use.
  static SystemAppearance& shared();

  bool dark() const { return dark_; }
  // The portal's preference when it gave one: true dark, false light.
  std::optional<bool> portalPreference() const { return portal_; }

 Q_SIGNALS:
  void darkChanged();
  // The application palette changed (dark or not).
  void paletteChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private Q_SLOTS:
  void settingChanged(const QDBusMessage& message);

 private:
  void readPortal();
  void takeScheme(const QVariant& value);
  void update();
  static bool paletteIsDark();

  QDBusConnection bus_;
  std::optional<bool> portal_;
  bool dark_ = false;
};

}  // namespace orvane
