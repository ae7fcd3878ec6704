// The theme's tokens per window, the desktop's colour scheme read from a
// portal played on a private bus, the styled views rendered offscreen, and
// the desktop's key names.
#include "Orvane/theme/theme.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QFontInfo>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include <gtest/gtest.h>

#include "Orvane/theme/key_names.h"
#include "Orvane/theme/system_appearance.h"
#include "testing/private_bus.h"

namespace orvane {

// The portal's Settings interface with one stored colour scheme.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  explicit FakePortal(QDBusConnection bus) : bus_(std::move(bus)) {}
  // 1 is dark, 2 light and 0 no preference. The type has to stay unsigned, as it decides the D-Bus
  // type that is sent.
  uint scheme = 0;

  // Updates the stored scheme first, so a Read after the signal agrees with it. The signal carries
  // one variant layer, Read's reply two.
  void change(uint value) {
    scheme = value;
    QDBusMessage signal = QDBusMessage::createSignal(SystemAppearance::kPortalPath, SystemAppearance::kSettingsInterface,
                                                     "SettingChanged");
    signal << QString("org.freedesktop.appearance") << QString("color-scheme")
           << QVariant::fromValue(QDBusVariant(value));
    bus_.send(signal);
  }

 public Q_SLOTS:
  // The portal's Read wraps the value twice.
  QDBusVariant Read(const QString& group, const QString& key) {
    // A request for any other setting gets a string back, not an error reply, so in these tests
    // only the colour scheme carries a preference.
    if (group != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QString());
    return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
  }

 private:
  QDBusConnection bus_;
};

namespace {

// A bus without a portal: the palette (light on the offscreen platform) decides.
SystemAppearance& lightDesktop() {
  // Made on the first call, from inside a test, when the QGuiApplication already exists. It is
  // never deleted, so no destructor runs after main has torn the application down.
  static auto* appearance = new SystemAppearance(QDBusConnection(QString()));
  return *appearance;
}

TEST(Theme, AdaptiveTokensTakeTheWindowsValue) {
  struct Row {
    const char* name;
    Adaptive token;
    uint32_t dark;
    uint32_t light;
  };
  const Row rows[] = {
      {"Ink.muted", Ink::muted, 0x8C8C8C, 0x6D6D6D},     {"Ink.faint", Ink::faint, 0x5E5E5E, 0x9A9A9A},
      {"Ink.hairline", Ink::hairline, 0x262626, 0xE4E4E4}, {"Ink.wash", Ink::wash, 0x111111, 0xF5F5F5},
      {"Accent.deep", Accent::deep, 0x271A76, 0x271A76},  {"Accent.bright", Accent::bright, 0x8D7AFF, 0x432EC2},
      {"Night.canvas", Night::canvas, 0x09080C, 0x09080C}, {"Night.text", Night::text, 0xEDE8F0, 0xEDE8F0},
      {"Night.muted", Night::muted, 0x8C8C8C, 0x8C8C8C},
  };
  // Both themes share one appearance and differ only in the forced flag, which shows that darkness
  // belongs to the theme and not to the process.
  Theme dark(&lightDesktop());
  dark.setForcedDark(true);
  Theme light(&lightDesktop());
  for (const Row& row : rows) {
    // QColor::rgb() puts FF in the top byte, so the row's 0x8C8C8C is compared as 0xFF8C8C8C.
    EXPECT_EQ(dark.resolve(row.token).rgb(), 0xFF000000 | row.dark) << row.name;
    EXPECT_EQ(light.resolve(row.token).rgb(), 0xFF000000 | row.light) << row.name;
    // rgb() reports full alpha whatever the colour's own is, so opacity needs this check of its
    // own.
    EXPECT_EQ(light.resolve(row.token).alphaF(), 1.0) << row.name;
  }
  // The window's text and ground: the light palette's own, and readable
  // fixed values in the window forced dark on that light desktop.
  EXPECT_EQ(light.inkPrimary(), QGuiApplication::palette().color(QPalette::WindowText));
  // Bounds, not exact values: a grey's lightness is its channel value, so text ECECEC gives 236
  // and paper 1E1E1E gives 30.
  EXPECT_GT(dark.inkPrimary().lightness(), 200);
  EXPECT_LT(dark.inkPaper().lightness(), 60);
}

// The focus ring stands out 3:1 from the ground it is drawn on: the accent
// where it can, else the ink or the paper.
TEST(Theme, TheFocusRingStandsOutFromItsGround) {
  struct Row {
    const char* name;
    uint32_t ground, accent, ink, paper, ring;
  };
  const Row rows[] = {
      {"light paper", 0xFFFFFF, 0x432EC2, 0x1D1D1D, 0xFFFFFF, 0x432EC2},
      {"light ink", 0x1D1D1D, 0x432EC2, 0x1D1D1D, 0xFFFFFF, 0xFFFFFF},
      {"dark paper", 0x1E1E1E, 0x8D7AFF, 0xECECEC, 0x1E1E1E, 0x8D7AFF},
      {"dark ink", 0xECECEC, 0x8D7AFF, 0xECECEC, 0x1E1E1E, 0x1E1E1E},
      {"a desktop paper near the accent", 0x7A6AE0, 0x8D7AFF, 0xFFFFFF, 0x7A6AE0, 0xFFFFFF},
  };
  for (const Row& row : rows) {
    // On the light ink 1D1D1D the accent 432EC2 reaches only about 1.9, so the choice falls to ink
    // or paper. Ink is the ground itself, at 1, and white paper gives about 17, so the ring is
    // white. In the last row the accent reaches about 1.3 and white ink about 4.2.
    const QColor ring = focusRingOn(rgb(row.ground), rgb(row.accent), rgb(row.ink), rgb(row.paper));
    EXPECT_EQ(ring.rgb(), 0xFF000000 | row.ring) << row.name;
    EXPECT_GE(contrastRatio(ring, rgb(row.ground)), 3.0) << row.name;
  }
  // The same rule with the colours a theme really uses: the desktop palette's when not forced, the
  // fixed dark pair when forced.
  for (bool forced : {false, true}) {
    Theme theme(&lightDesktop());
    theme.setForcedDark(forced);
    EXPECT_GE(contrastRatio(theme.focusRing(), theme.inkPaper()), 3.0) << forced;
    EXPECT_GE(contrastRatio(theme.focusRingOnInk(), theme.inkPrimary()), 3.0) << forced;
  }
  // Black and white are the extremes: (1 + 0.05) / (0 + 0.05) = 21, whichever is given first.
  EXPECT_DOUBLE_EQ(contrastRatio(Qt::black, Qt::white), 21.0);
}

TEST(Theme, MotionCurves) {
  EXPECT_EQ(Motion::quick().durationMs, 160);
  EXPECT_EQ(Motion::glide().durationMs, 1000);
  // Glide starts fast and settles slowly; quick eases out.
  EXPECT_GT(Motion::glide().easing.valueForProgress(0.2), 0.7);
  EXPECT_LT(Motion::glide().easing.valueForProgress(0.2), 1.0);
  // A straight line would give 0.5 at the halfway point. This curve gives about 0.68, inside the
  // two bounds.
  EXPECT_GT(Motion::quick().easing.valueForProgress(0.5), 0.6);
  EXPECT_LT(Motion::quick().easing.valueForProgress(0.5), 0.9);
  // QML takes a curve as six numbers: two control points and the end point (1, 1). They are
  // written out apart from Motion::glide(), so this check pins them to the values there.
  const QVariantList glide = Theme(&lightDesktop()).glideCurve();
  EXPECT_EQ(glide, (QVariantList{0.19, 1.0, 0.22, 1.0, 1.0, 1.0}));
}

TEST(Theme, FollowsThePortalsColourSchemeAndItsChanges) {
  kelvo::testing::PrivateBus bus;
  ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
  QDBusConnection server = bus.connect();
  FakePortal portal(server);
  // Set before the appearance exists, so its first read already finds dark.
  portal.scheme = 1;
  ASSERT_TRUE(server.registerObject(SystemAppearance::kPortalPath, &portal, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(server.registerService(SystemAppearance::kPortalService));

  SystemAppearance appearance(bus.connect());
  // Themes are declared after the appearance they listen to and are destroyed before it.
  Theme theme(&appearance);
  Theme night(&appearance);
  night.setForcedDark(true);
  // The portal's answer arrives through the event loop; right after construction the light palette
  // still decides.
  ASSERT_TRUE(QTest::qWaitFor([&] { return appearance.dark(); }, 5000));
  EXPECT_TRUE(theme.dark());
  EXPECT_EQ(theme.inkWash().rgb(), 0xFF111111);

  QSignalSpy changed(&theme, &Theme::changed);
  portal.change(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !appearance.dark(); }, 5000));
  EXPECT_GE(changed.count(), 1);
  // A value of false is a stated wish for light, unlike an empty optional, which means the portal
  // has no preference.
  EXPECT_EQ(appearance.portalPreference(), std::optional(false));
  EXPECT_EQ(theme.inkWash().rgb(), 0xFFF5F5F5);
  EXPECT_TRUE(night.dark()) << "a window forced dark stays dark";

  // "No preference": the light palette decides.
  portal.change(0);
  // Waits for the preference to disappear, not for dark() to be false: that has been so since the
  // change to 2, and would end the wait before the signal arrived.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !appearance.portalPreference(); }, 5000));
  EXPECT_FALSE(appearance.dark());
}

// Loads one of the QML styled views with a theme into a window of its own.
class Hosted {
 public:
  // On a failure the constructor records it and leaves item null, so callers assert on item before
  // using it. The engine has to outlive this object, as the view keeps running in it.
  Hosted(QQmlEngine& engine, const char* file, Theme* theme, QVariantMap properties = {}) {
    QQmlComponent component(&engine, QUrl(QStringLiteral(ORVANE_QML_ROOT "/Orvane/Theme/") + file));
    // Passed as an initial property, so the view's bindings find the theme the first time they are
    // evaluated.
    properties.insert("theme", QVariant::fromValue<QObject*>(theme));
    EXPECT_TRUE(component.isReady()) << file << ": " << component.errorString().toStdString();
    if (!component.isReady()) return;
    item.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(properties)));
    EXPECT_TRUE(item) << file << ": " << component.errorString().toStdString();
    if (!item) return;
    window.resize(300, 300);
    // None of the expected colours is magenta, so a pixel the view leaves unpainted cannot pass a
    // colour check.
    window.setColor(Qt::magenta);
    // Sets only the visual parent; the item stays owned by the unique_ptr.
    item->setParentItem(window.contentItem());
  }
  // May be called on a window already shown. It waits for exposure first, so the picture is of a
  // window on display.
  QImage grab() {
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    return window.grabWindow();
  }

  QQuickWindow window;
  // Declared after the window so that it is destroyed first, while the window's content item still
  // exists.
  std::unique_ptr<QQuickItem> item;
};

TEST(Theme, ADarkAndALightWindowDrawTheirOwnValuesAtOnce) {
  QQmlEngine engine;
  Theme night(&lightDesktop());
  night.setForcedDark(true);
  Theme day(&lightDesktop());
  const QVariantMap quote{{"text", "one line"}, {"width", 200}};
  Hosted dark(engine, "Quoted.qml", &night, quote);
  Hosted light(engine, "Quoted.qml", &day, quote);
  ASSERT_TRUE(dark.item && light.item);
  // Both windows are up before either is grabbed, so a colour shared across the process would show
  // as a wrong pixel in one of them.
  dark.window.show();
  light.window.show();
  const QImage darkImage = dark.grab();
  const QImage lightImage = light.grab();
  // The wash inside the block, and the rule along its leading edge.
  const QPoint ground(150, 4);
  // The point lies inside the 200 wide block, clear of the rule at x 0, and shows Ink.wash's two
  // values. The rule shows Ink.faint's, 5E5E5E dark and 9A9A9A light.
  EXPECT_EQ(darkImage.pixel(ground), 0xFF111111);
  EXPECT_EQ(lightImage.pixel(ground), 0xFFF5F5F5);
  EXPECT_EQ(darkImage.pixel(0, 4), 0xFF5E5E5E);
  EXPECT_EQ(lightImage.pixel(0, 4), 0xFF9A9A9A);
}

TEST(Theme, StyledViewsKeepTheirSizes) {
  QQmlEngine engine;
  Theme theme(&lightDesktop());

  Hosted narrow(engine, "KeyHint.qml", &theme, {{"key", "1"}});
  Hosted wide(engine, "KeyHint.qml", &theme, {{"key", "Ctrl+Alt+Space"}});
  ASSERT_TRUE(narrow.item && wide.item);
  EXPECT_GE(narrow.item->implicitWidth(), 18);
  EXPECT_GE(narrow.item->implicitHeight(), 16);
  // Relies on the label being the view's first child; another child placed before it would be
  // measured instead. The hint is 12 wider than its text in all.
  const QQuickItem* label = wide.item->childItems().first();
  EXPECT_DOUBLE_EQ(wide.item->implicitWidth(), label->implicitWidth() + 12);

  Hosted bar(engine, "BarLine.qml", &theme);
  ASSERT_TRUE(bar.item);
  EXPECT_EQ(bar.item->height(), 1);
  EXPECT_EQ(bar.item->property("color").value<QColor>(), theme.inkHairline());
  // Checked with no wait in between, so height and colour have to switch at once and not through
  // an animation.
  bar.item->setProperty("settled", true);
  EXPECT_EQ(bar.item->height(), 2);
  EXPECT_EQ(bar.item->property("color").value<QColor>(), theme.accentBright());

  Hosted pill(engine, "PillStyle.qml", &theme, {{"text", "Connect"}, {"enabled", false}});
  ASSERT_TRUE(pill.item);
  EXPECT_EQ(pill.item->height(), 30);
  pill.item->setProperty("down", true);
  EXPECT_DOUBLE_EQ(pill.item->opacity(), 0.35) << "disabled stays faint while pressed";

  QStringList many;
  for (int i = 0; i < 200; ++i) many << QString("line %1").arg(i);
  Hosted shortQuote(engine, "Quoted.qml", &theme, {{"text", "a\nb\nc"}, {"scrollsAfter", 120}, {"width", 200}});
  Hosted longQuote(engine, "Quoted.qml", &theme, {{"text", many.join('\n')}, {"scrollsAfter", 120}, {"width", 200}});
  ASSERT_TRUE(shortQuote.item && longQuote.item);
  EXPECT_LT(shortQuote.item->implicitHeight(), 120);
  // Three lines at more than 12 each stay below the limit of 120, so the short quote keeps its
  // natural height. The 200 lines below are cut to exactly 120.
  EXPECT_GT(shortQuote.item->implicitHeight(), 3 * 12);
  EXPECT_EQ(longQuote.item->implicitHeight(), 120);
}

TEST(Theme, TheTitleSerifIsALightSerif) {
  const QFont font = titleFont(28);
  EXPECT_EQ(font.weight(), QFont::Light);
  // QFontInfo tells which family was really matched, while QFont only repeats the request. The
  // skip leaves the test, so the weight, which holds for any family, is checked before it.
  if (QFontInfo(font).family() != "Yrsa") GTEST_SKIP() << "fonts-yrsa-rasa is not installed";
  EXPECT_EQ(Theme(&lightDesktop()).titleFamily(), "Yrsa");
}

TEST(KeyNames, WritesTheStoredKeyInThisDesktopsNames) {
  struct Row {
    kelvo::HotKey key;
    const char* shown;
  };
  // The modifiers are bits that add up: the rows show 0x1000 as Ctrl, 0x800 as Alt and 0x100 as
  // Super, so 0x1B00 is those three and 0x200 for Shift. Names are built from the code and the
  // bits, even where a label is stored. Code 0xFFFF takes its words from the label, with Option
  // written as Alt, and a code without a name shows its number, 0x7A as Key 122.
  const Row rows[] = {
      {kelvo::HotKey::defaults(), "Alt+Space"},
      {{49, 0x1800, "⌃⌥Space"}, "Ctrl+Alt+Space"},
      {{0x28, 0x1B00, ""}, "Ctrl+Alt+Shift+Super+K"},
      {{0x24, 0x100, ""}, "Super+Return"},
      {{0x2B, 0x1000, ""}, "Ctrl+,"},
      {{0xFFFF, 0, "Option Option"}, "Alt Alt"},
      {{0x7A, 0x800, ""}, "Alt+Key 122"},
  };
  for (const Row& row : rows) EXPECT_EQ(keyNames(row.key).toStdString(), row.shown) << row.key.keyCode;
  Theme theme(&lightDesktop());
  EXPECT_EQ(theme.keyText(49, 0x800), "Alt+Space");
}

}  // namespace
}  // namespace orvane

#include "theme_test.moc"
