/*
 * Turns pairs of dark and light colours, design sizes and motion curves into the values one window
 * draws with. A Theme combines the desktop's appearance with its own forced-dark flag and works
 * out colours when asked, so changed() is the cue to read them again. Token colours go through
 * Adaptive::resolve, while text and ground come from the application palette as long as its
 * darkness matches the window's. Palette and fonts are read from the running application, so a
 * QGuiApplication has to exist first.
 */
#include "Orvane/theme/theme.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPalette>

#include <algorithm>
#include <cmath>

#include "Orvane/theme/control_accessible.h"
#include "Orvane/theme/key_names.h"
#include "Orvane/theme/system_appearance.h"

namespace orvane {
namespace {

constexpr const char* kTitleSerif = "Yrsa";
// A window forced dark on a light desktop cannot use the desktop palette.
constexpr uint32_t kDarkText = 0xECECEC;
constexpr uint32_t kDarkPaper = 0x1E1E1E;
// The opposite case: a portal that prefers light while the application palette is dark.
constexpr uint32_t kLightText = 0x1D1D1D;
constexpr uint32_t kLightPaper = 0xFFFFFF;

// Lightness runs from 0 to 255: a white window counts as light, 1E1E1E at 30 as dark. Read afresh
// on each call, so a palette change needs no bookkeeping.
bool paletteIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

}  // namespace

// A size of 28 becomes 21 points, which at 96 dots per inch is drawn 28 pixels high.
double designPoints(double points) { return points * 72.0 / 96.0; }

QColor rgb(uint32_t value) {
  // The shift binds tighter than the mask, so each term picks out one byte: 0x8D7AFF gives 141,
  // 122 and 255. A top byte is ignored, and the colour is always opaque.
  return QColor::fromRgbF((value >> 16 & 0xFF) / 255.0f, (value >> 8 & 0xFF) / 255.0f, (value & 0xFF) / 255.0f, 1.0f);
}

QColor Adaptive::resolve(bool isDark) const { return rgb(isDark ? dark : light); }

// The WCAG contrast ratio, from 1 for equal colours to 21 for black on white. Channels are made
// linear before they are weighted. The order of the arguments does not matter, and alpha is
// ignored.
double contrastRatio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

QColor focusRingOn(const QColor& ground, const QColor& accent, const QColor& ink, const QColor& paper) {
  if (contrastRatio(accent, ground) >= 3.0) return accent;
  // Takes the better of the two without testing it against 3; on a tie the ink wins.
  return contrastRatio(ink, ground) >= contrastRatio(paper, ground) ? ink : paper;
}

namespace Motion {
Curve quick() {
  // The standard ease-out: Bézier (0, 0) (0.58, 1).
  QEasingCurve curve(QEasingCurve::BezierSpline);
  // An easing curve has to end at (1, 1). Theme::quickCurve() repeats these numbers for QML, so
  // change both together; glide() and glideCurve() are tied in the same way.
  curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
  return {160, curve};
}
Curve glide() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.19, 1.0), QPointF(0.22, 1.0), QPointF(1.0, 1.0));
  return {1000, curve};
}
}  // namespace Motion

QFont titleFont(double pointSize) {
  QFont font(kTitleSerif);
  // Steers the fallback to another serif where the named family is not installed.
  font.setStyleHint(QFont::Serif);
  font.setPointSizeF(designPoints(pointSize));
  font.setWeight(QFont::Light);
  return font;
}

QFont labelFont() {
  QFont font = QGuiApplication::font();
  font.setPointSizeF(designPoints(10.5));
  font.setWeight(QFont::Medium);
  return font;
}

QFont monoFont(double pointSize, QFont::Weight weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(designPoints(pointSize));
  font.setWeight(weight);
  return font;
}

// Without a system given, the theme follows the process-wide appearance on the session bus.
Theme::Theme(SystemAppearance* system, QObject* parent)
    : QObject(parent), system_(system ? system : &SystemAppearance::shared()) {
  // A forced-dark window still changes with the palette (its paper and
  // text may come from it), so both sources notify.
  connect(system_, &SystemAppearance::darkChanged, this, &Theme::changed);
  connect(system_, &SystemAppearance::paletteChanged, this, &Theme::changed);
  connect(system_, &SystemAppearance::accessibilityChanged, this, &Theme::changed);
  // Every view draws with a theme: its controls say to a screen reader what they are.
  installControlAccessibility();
}

bool Theme::reduceMotion() const { return system_->reduceMotion(); }

bool Theme::increasedContrast() const { return system_->increasedContrast(); }

// The flag can only force dark; unforced, the window follows the desktop.
bool Theme::dark() const { return forcedDark_ || system_->dark(); }

void Theme::setForcedDark(bool forced) {
  if (forced == forcedDark_) return;
  // Stored before the signal, so a slot that reads dark() gets the new value. Setting the same
  // value again emits nothing.
  forcedDark_ = forced;
  Q_EMIT changed();
}

// False for a window forced dark on a light palette, for example. inkPrimary and inkPaper both ask
// this, so text and ground come from the same pair and stay readable together.
bool Theme::paletteMatches() const { return paletteIsDark() == dark(); }

QColor Theme::inkPrimary() const {
  if (paletteMatches()) return QGuiApplication::palette().color(QPalette::WindowText);
  return rgb(dark() ? kDarkText : kLightText);
}

QColor Theme::inkPaper() const {
  if (paletteMatches()) return QGuiApplication::palette().color(QPalette::Window);
  return rgb(dark() ? kDarkPaper : kLightPaper);
}

// The family really matched, which may be a fallback; the size asked for has no bearing on the
// name.
QString Theme::titleFamily() const { return QFontInfo(orvane::titleFont(20)).family(); }

QString Theme::monoFamily() const { return QFontDatabase::systemFont(QFontDatabase::FixedFont).family(); }

QVariantList Theme::quickCurve() const { return {0.0, 0.0, 0.58, 1.0, 1.0, 1.0}; }

QVariantList Theme::glideCurve() const { return {0.19, 1.0, 0.22, 1.0, 1.0, 1.0}; }

QFont Theme::monoFont(double pointSize, int weight) const {
  // The qualifier is needed: inside the class the plain name finds this member and not the free
  // function.
  return orvane::monoFont(pointSize, static_cast<QFont::Weight>(weight));
}

QString Theme::keyText(int keyCode, int modifiers) const {
  return keyNames(kelvo::HotKey{static_cast<uint32_t>(keyCode), static_cast<uint32_t>(modifiers), {}});
}

}  // namespace orvane
