#pragma once
// The colours, fonts and motion every window shares.
//  - Adaptive tokens hold a light and a dark value; each window has its own
//    Theme whose `dark` flag picks one, so a window forced dark (the night
//    screens) and an ordinary window of a light desktop draw their own
//    values at the same time.
//  - `dark` follows the desktop (SystemAppearance) unless the window is
//    forced dark.
//  - Ink.primary and Ink.paper are the desktop palette's text and window
//    colours while the palette matches the window's flag; a window forced
//    dark on a light desktop gets fixed dark values instead.
// QML gets a Theme as a property (`required property Theme theme`, module
// Orvane.Theme). C++ reads the same values through the token tables.
#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>

#include "KelvoCore/settings.h"

namespace orvane {

class SystemAppearance;

// A colour that resolves per appearance: Color(light:dark:).
struct Adaptive {
  uint32_t light;  // 0xRRGGBB
  uint32_t dark;
  QColor resolve(bool dark) const;
};

constexpr Adaptive color(uint32_t light, uint32_t dark) { return Adaptive{light, dark}; }
constexpr Adaptive fixed(uint32_t rgb) { return Adaptive{rgb, rgb}; }
// Opaque sRGB from 0xRRGGBB.
QColor rgb(uint32_t value);

namespace Ink {
inline constexpr Adaptive muted = color(0x6D6D6D, 0x8C8C8C);
inline constexpr Adaptive faint = color(0x9A9A9A, 0x5E5E5E);
inline constexpr Adaptive hairline = color(0xE4E4E4, 0x262626);
inline constexpr Adaptive wash = color(0xF5F5F5, 0x111111);
}  // namespace Ink

namespace Accent {
inline constexpr Adaptive deep = fixed(0x271A76);
inline constexpr Adaptive bright = color(0x432EC2, 0x8D7AFF);
}  // namespace Accent

namespace Night {
inline constexpr Adaptive canvas = fixed(0x09080C);
inline constexpr Adaptive text = fixed(0xEDE8F0);
inline constexpr Adaptive muted = fixed(0x8C8C8C);
}  // namespace Night

// The ink for a desktop that asks for increased contrast: text at least
// 7:1 on the paper, outlines and rules at least 3:1 (WCAG 1.4.6, 1.4.11).
namespace InkContrast {
inline constexpr Adaptive muted = color(0x4D4D4D, 0xB5B5B5);
inline constexpr Adaptive faint = color(0x6D6D6D, 0x8C8C8C);
inline constexpr Adaptive hairline = color(0x8A8A8A, 0x6A6A6A);
}  // namespace InkContrast

namespace Motion {
struct Curve {
  int durationMs;
  QEasingCurve easing;
};
// An ease-out of 0.16 s.
Curve quick();
// A fast start that settles slowly: Bézier (0.19, 1.0) (0.22, 1.0) over 1 s.
Curve glide();
}  // namespace Motion

// WCAG's contrast ratio of two opaque colours: 3 is the least for a
// control's edge or the focus ring against what it is drawn on.
double contrastRatio(const QColor& a, const QColor& b);
// The focus ring's colour on `ground`: the bright accent where it stands
// out 3:1 from that ground, else whichever of `ink` and `paper` stands out
// more (on a light window's ink the accent does not).
QColor focusRingOn(const QColor& ground, const QColor& accent, const QColor& ink, const QColor& paper);

// The design's sizes are points of a 96-dpi screen, i.e. pixels (the QML
// views use them as pixel sizes); this is the QFont point size for one.
double designPoints(double points);
// The serif for quiet screens' titles (fonts-yrsa-rasa), light weight; any
// serif when it is not installed.
QFont titleFont(double pointSize);
// Font.label: the system font at 10.5 points, medium weight.
QFont labelFont();
// The system's fixed-pitch font at a size and weight.
QFont monoFont(double pointSize, QFont::Weight weight);

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Each window gets its theme from the app.")
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(bool forcedDark READ forcedDark WRITE setForcedDark NOTIFY changed)

  Q_PROPERTY(QColor inkPrimary READ inkPrimary NOTIFY changed)
  Q_PROPERTY(QColor inkPaper READ inkPaper NOTIFY changed)
  Q_PROPERTY(QColor inkMuted READ inkMuted NOTIFY changed)
  Q_PROPERTY(QColor inkFaint READ inkFaint NOTIFY changed)
  Q_PROPERTY(QColor inkHairline READ inkHairline NOTIFY changed)
  Q_PROPERTY(QColor inkWash READ inkWash NOTIFY changed)
  Q_PROPERTY(QColor accentDeep READ accentDeep CONSTANT)
  Q_PROPERTY(QColor accentBright READ accentBright NOTIFY changed)
  // The keyboard focus ring around a control on the paper, and inside a
  // control filled with the ink (a chosen segment).
  Q_PROPERTY(QColor focusRing READ focusRing NOTIFY changed)
  Q_PROPERTY(QColor focusRingOnInk READ focusRingOnInk NOTIFY changed)
  Q_PROPERTY(QColor nightCanvas READ nightCanvas CONSTANT)
  Q_PROPERTY(QColor nightText READ nightText CONSTANT)
  Q_PROPERTY(QColor nightMuted READ nightMuted CONSTANT)

  Q_PROPERTY(QFont labelFont READ label CONSTANT)
  Q_PROPERTY(QString titleFamily READ titleFamily CONSTANT)
  Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)

  // With the desktop's reduced motion both are 0: every animation of the
  // views takes its duration from these, so each ends at once.
  Q_PROPERTY(int quickMs READ quickMs NOTIFY changed)
  Q_PROPERTY(int glideMs READ glideMs NOTIFY changed)
  Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY changed)
  Q_PROPERTY(bool increasedContrast READ increasedContrast NOTIFY changed)
  // For QML's Easing.BezierSpline (easing.bezierCurve): the two control
  // points and the end point.
  Q_PROPERTY(QVariantList quickCurve READ quickCurve CONSTANT)
  Q_PROPERTY(QVariantList glideCurve READ glideCurve CONSTANT)

 public:
  // Follows `system` (the shared one when none) unless forced dark.
  explicit Theme(SystemAppearance* system = nullptr, QObject* parent = nullptr);

  bool dark() const;
  bool forcedDark() const { return forcedDark_; }
  void setForcedDark(bool forced);

  QColor resolve(const Adaptive& token) const { return token.resolve(dark()); }
  QColor inkPrimary() const;
  QColor inkPaper() const;
  QColor inkMuted() const { return resolve(increasedContrast() ? InkContrast::muted : Ink::muted); }
  QColor inkFaint() const { return resolve(increasedContrast() ? InkContrast::faint : Ink::faint); }
  QColor inkHairline() const { return resolve(increasedContrast() ? InkContrast::hairline : Ink::hairline); }
  QColor inkWash() const { return resolve(Ink::wash); }
  QColor accentDeep() const { return resolve(Accent::deep); }
  QColor accentBright() const { return resolve(Accent::bright); }
  QColor focusRing() const { return focusRingOn(inkPaper(), accentBright(), inkPrimary(), inkPaper()); }
  QColor focusRingOnInk() const { return focusRingOn(inkPrimary(), accentBright(), inkPrimary(), inkPaper()); }
  QColor nightCanvas() const { return resolve(Night::canvas); }
  QColor nightText() const { return resolve(Night::text); }
  QColor nightMuted() const { return resolve(Night::muted); }

  QFont label() const { return labelFont(); }
  QString titleFamily() const;
  QString monoFamily() const;
  int quickMs() const { return reduceMotion() ? 0 : Motion::quick().durationMs; }
  int glideMs() const { return reduceMotion() ? 0 : Motion::glide().durationMs; }
  bool reduceMotion() const;
  bool increasedContrast() const;
  QVariantList quickCurve() const;
  QVariantList glideCurve() const;

  Q_INVOKABLE QFont titleFont(double pointSize) const { return orvane::titleFont(pointSize); }
  Q_INVOKABLE QFont monoFont(double pointSize, int weight) const;
  // The hot key in this desktop's names ("Ctrl+Alt+Space").
  Q_INVOKABLE QString keyText(int keyCode, int modifiers) const;

 Q_SIGNALS:
  void changed();

 private:
  bool paletteMatches() const;

  SystemAppearance* system_;
  bool forcedDark_ = false;
};

}  // namespace orvane
