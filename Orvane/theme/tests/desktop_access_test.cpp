// The desktop's reduced motion and increased contrast: read from a portal
// played on a private bus and from a KDE settings file, followed while they
// change, and what the theme makes of them.
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "Orvane/theme/system_appearance.h"
#include "Orvane/theme/theme.h"
#include "testing/private_bus.h"

namespace orvane {

// The portal's Settings interface over a table of (namespace, key) values.
class SettingsPortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  explicit SettingsPortal(QDBusConnection bus) : bus_(std::move(bus)) {}
  // What Read answers from at the moment of the call. A setting put here before a SystemAppearance
  // is made is found by its first reads; a later edit made without change() goes unannounced.
  std::map<std::pair<QString, QString>, QVariant> values;

  // Stores the value before announcing it, so a Read that follows the signal gets the same answer.
  // The signal wraps the value in one variant, where Read's reply has two, and the receiver has to
  // cope with both depths.
  void change(const QString& group, const QString& key, const QVariant& value) {
    values[{group, key}] = value;
    QDBusMessage signal = QDBusMessage::createSignal(SystemAppearance::kPortalPath, SystemAppearance::kSettingsInterface,
                                                     "SettingChanged");
    signal << group << key << QVariant::fromValue(QDBusVariant(value));
    bus_.send(signal);
  }

 public Q_SLOTS:
  // Read wraps the value twice; a setting it lacks is an error.
  QDBusVariant Read(const QString& group, const QString& key, const QDBusMessage& message) {
    const auto found = values.find({group, key});
    if (found == values.end()) {
      // Marking the reply as delayed stops QtDBus from sending the slot's return value. The error
      // sent by hand is then the only answer, and the empty variant returned below goes nowhere.
      message.setDelayedReply(true);
      bus_.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found"));
      return {};
    }
    return QDBusVariant(QVariant::fromValue(QDBusVariant(found->second)));
  }

 private:
  // Has to be the connection the object and the service name are registered on, so that signals
  // come from the owner of the portal's name.
  QDBusConnection bus_;
};

namespace {

// Gives each test a bus, a folder and a portal of its own, so no setting leaks from one test to
// the next. Members are destroyed from the last to the first: the portal goes before its
// connection, and the bus goes last.
class DesktopAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.running()) << "dbus-daemon did not start";
    ASSERT_TRUE(folder_.isValid());
    server_ = bus_.connect();
    portal_ = std::make_unique<SettingsPortal>(server_);
    // The object is registered before the name, so a client that sees the service can already call
    // Read on it.
    ASSERT_TRUE(server_.registerObject(SystemAppearance::kPortalPath, portal_.get(), QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server_.registerService(SystemAppearance::kPortalService));
  }
  // Handed to each SystemAppearance in place of the user's own settings file. Nothing exists at
  // this path until writeKdeGlobals is called.
  QString kdeglobals() const { return folder_.filePath("kdeglobals"); }
  void writeKdeGlobals(const QByteArray& text) {
    // As KDE saves: a new file renamed over the old one.
    QSaveFile file(kdeglobals());
    // A failed assertion here leaves only this helper; the calling test carries on and fails in
    // its own checks.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    // The rename happens in commit, which also reports an earlier failed write. It puts another
    // file at the path, so a watch set on the old file is not enough to see the next change.
    ASSERT_TRUE(file.commit());
  }
  // Set the portal's table and the KDE file before calling this if the first reads are to find
  // them. The portal object and the reader share this thread, so calls and replies move only while
  // the event loop runs, as it does in the wait below.
  std::unique_ptr<SystemAppearance> appearance() {
    auto made = std::make_unique<SystemAppearance>(bus_.connect(), nullptr, kdeglobals());
    // Every read has been answered once a marker read has (they go in order).
    QTest::qWait(50);
    return made;
  }

  kelvo::testing::PrivateBus bus_;
  QTemporaryDir folder_;
  // QDBusConnection has no default constructor, so this is a placeholder until SetUp assigns the
  // bus's connection.
  QDBusConnection server_{QString()};
  std::unique_ptr<SettingsPortal> portal_;
};

TEST_F(DesktopAccess, EachSourceOfThePortalAsksForLessMotionOrMoreContrast) {
  struct Case {
    const char* group;
    const char* key;
    QVariant value;
    bool reduceMotion;
    bool increasedContrast;
  } cases[] = {
      {"org.gnome.desktop.interface", "enable-animations", false, true, false},
      {"org.gnome.desktop.interface", "enable-animations", true, false, false},
      {"org.kde.kdeglobals.KDE", "AnimationDurationFactor", 0.0, true, false},
      {"org.kde.kdeglobals.KDE", "AnimationDurationFactor", 0.5, false, false},
      {"org.freedesktop.appearance", "contrast", 1u, false, true},
      {"org.freedesktop.appearance", "contrast", 0u, false, false},
      {"org.gnome.desktop.a11y.interface", "high-contrast", true, false, true},
      {"org.gnome.desktop.interface", "gtk-theme", QString("HighContrastInverse"), false, true},
      {"org.gnome.desktop.interface", "gtk-theme", QString("Adwaita-dark"), false, false},
      // A value of the wrong type says nothing.
      {"org.gnome.desktop.interface", "enable-animations", QString("false"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.key + " " + c.value.toString().toStdString());
    // Replacing the whole table drops the previous row's setting, so each row shows what one
    // source does alone.
    portal_->values = {{{c.group, c.key}, c.value}};
    auto desktop = appearance();
    EXPECT_TRUE(QTest::qWaitFor([&] { return desktop->reduceMotion() == c.reduceMotion; }, 2000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return desktop->increasedContrast() == c.increasedContrast; }, 2000));
    // Both flags start false, so a row expecting false passes the waits above at once. The extra
    // 100 ms lets a late reply turn a flag on, and the checks below would then catch it.
    QTest::qWait(100);
    EXPECT_EQ(desktop->reduceMotion(), c.reduceMotion);
    EXPECT_EQ(desktop->increasedContrast(), c.increasedContrast);
  }
}

TEST_F(DesktopAccess, ChangesAreFollowedAndTheThemeStopsItsMotionAndDeepensItsInk) {
  portal_->values = {{{"org.gnome.desktop.interface", "enable-animations"}, true}};
  auto desktop = appearance();
  Theme theme(desktop.get());
  // Kept from before the contrast rises, to show at the end that the ordinary ink comes back.
  const QColor muted = theme.inkMuted();
  EXPECT_EQ(theme.quickMs(), 160);
  EXPECT_EQ(theme.glideMs(), 1000);

  QSignalSpy changed(&theme, &Theme::changed);
  portal_->change("org.gnome.desktop.interface", "enable-animations", false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return theme.reduceMotion(); }, 5000));
  EXPECT_GE(changed.count(), 1);
  EXPECT_EQ(theme.quickMs(), 0);
  EXPECT_EQ(theme.glideMs(), 0);

  // The u suffix sends a D-Bus unsigned integer; a plain 1 would go out as a signed one.
  portal_->change("org.freedesktop.appearance", "contrast", 1u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return theme.increasedContrast(); }, 5000));
  EXPECT_NE(theme.inkMuted(), muted);
  // Resolved with the theme's own darkness, so the check holds on a light and on a dark palette.
  EXPECT_EQ(theme.inkMuted().rgb(), InkContrast::muted.resolve(theme.dark()).rgb());
  EXPECT_EQ(theme.inkHairline().rgb(), InkContrast::hairline.resolve(theme.dark()).rgb());

  portal_->change("org.gnome.desktop.interface", "enable-animations", true);
  portal_->change("org.freedesktop.appearance", "contrast", 0u);
  // The two changes travel as separate signals, so the wait ends only when both have taken effect.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !theme.reduceMotion() && !theme.increasedContrast(); }, 5000));
  EXPECT_EQ(theme.quickMs(), 160);
  EXPECT_EQ(theme.inkMuted(), muted);
}

TEST_F(DesktopAccess, KdesAnimationFactorComesFromItsFileAndItsRewrites) {
  struct Case {
    const char* text;
    std::optional<double> factor;
  } cases[] = {
      {"[KDE]\nAnimationDurationFactor=0\n", 0.0},
      {"[General]\nColorScheme=Breeze\n\n[KDE]\nLookAndFeelPackage=x\nAnimationDurationFactor = 0.25\n", 0.25},
      {"[General]\nAnimationDurationFactor=0\n", std::nullopt},  // another group's key
      {"[KDE]\nAnimationDurationFactor=fast\n", std::nullopt},
      {"[KDE]\nAnimationDurationFactor=-1\n", std::nullopt},
      {"", std::nullopt},
  };
  // A factor of 0 and no factor are different answers: 0 asks for no motion, while nullopt leaves
  // the matter to the other sources.
  for (const Case& c : cases) EXPECT_EQ(SystemAppearance::animationFactor(c.text), c.factor) << c.text;

  writeKdeGlobals("[KDE]\nAnimationDurationFactor=1\n");
  auto desktop = appearance();
  EXPECT_FALSE(desktop->reduceMotion());
  writeKdeGlobals("[KDE]\nAnimationDurationFactor=0\n");
  EXPECT_TRUE(QTest::qWaitFor([&] { return desktop->reduceMotion(); }, 5000));
  // A second replacement shows that the file is still followed after the first one was swapped in.
  writeKdeGlobals("[KDE]\nAnimationDurationFactor=0.5\n");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !desktop->reduceMotion(); }, 5000));
  // Where the portal serves the factor, it speaks for KDE.
  portal_->change("org.kde.kdeglobals.KDE", "AnimationDurationFactor", 0.0);
  // The file still says 0.5, which alone leaves motion on, so reduced motion here can only come
  // from the portal's 0.
  EXPECT_TRUE(QTest::qWaitFor([&] { return desktop->reduceMotion(); }, 5000));
}

}  // namespace
}  // namespace orvane

#include "desktop_access_test.moc"
