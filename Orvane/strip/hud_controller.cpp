#include "Orvane/strip/hud_controller.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "KelvoCore/log.h"
#include "Orvane/shell/main_screen.h"
#include "Orvane/shell/platform_choice.h"
#include "Orvane/strip/compositor_watch.h"
#include "Orvane/strip/hud_accessible.h"
#include "Orvane/theme/theme.h"

namespace orvane {

namespace {

constexpr int kBreathMs = 1400;  // one way; it reverses, so a breath is twice this
// The paper around each mark and along the spine: enough to set the ink
// apart from any desktop, little enough to keep the marks small.
constexpr double kHalo = 2.0;
constexpr double kHaloAlpha = 0.7;  // over a composited desktop; opaque without one

// Half the outer size of a phase's mark (the working ring with its stroke).
double radiusOf(kelvo::AgentPhase phase) {
  switch (phase) {
    case kelvo::AgentPhase::idle: return 2;
    case kelvo::AgentPhase::working: return 5.1;
    case kelvo::AgentPhase::needsYou: return 5;
    case kelvo::AgentPhase::done:
    case kelvo::AgentPhase::failed: return 3;
  }
  return 5;
}

QColor withAlpha(QColor colour, double alpha) {
  colour.setAlphaF(static_cast<float>(alpha));
  return colour;
}

QString plainToolTip(const std::string& text) {
  // A tool tip guesses whether its text is markup, and a single line with
  // "&" but no tag passes for plain. Always markup, then, with the titles
  // escaped and their spaces and line breaks kept as written: one line
  // per agent, never wrapped.
  if (text.empty()) return {};
  return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(QString::fromStdString(text).toHtmlEscaped());
}

constexpr int kTipGap = 6;  // between the strip and its tool tip

}  // namespace

HUDView::HUDView() {
  installHudAccessibility();
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                 Qt::X11BypassWindowManagerHint);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  // Qt shows a tool tip only in the active window, and the strip never is one.
  setAttribute(Qt::WA_AlwaysShowToolTips);
  setFocusPolicy(Qt::NoFocus);
  setAccessibleDescription(QStringLiteral("Opens the Inbox"));
  // Opacity 1 to 0.3 and back: the animation runs 0 to 2 and the paint
  // folds the second half back, each half eased in and out.
  breath_.setStartValue(0.0);
  breath_.setEndValue(2.0);
  breath_.setDuration(2 * kBreathMs);
  breath_.setLoopCount(-1);
  connect(&breath_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  rebuild();
}

void HUDView::setMarks(std::vector<strip::Mark> marks) {
  if (marks == marks_) return;
  marks_ = std::move(marks);
  rebuild();
}

void HUDView::setReduceMotion(bool on) {
  if (reduceMotion_ == on) return;
  reduceMotion_ = on;
  rebuild();
}

void HUDView::setTheme(const Theme* theme) {
  if (theme == theme_) return;
  disconnect(themeChanged_);
  theme_ = theme;
  if (theme_) themeChanged_ = connect(theme_, &Theme::changed, this, &HUDView::rebuild);
  rebuild();
}

QColor HUDView::ink() const { return theme_ ? theme_->inkPrimary() : palette().color(QPalette::WindowText); }

QColor HUDView::halo() const { return theme_ ? theme_->inkPaper() : palette().color(QPalette::Window); }

void HUDView::setComposited(bool on) {
  if (composited_ == on) return;
  composited_ = on;
  rebuild();
}

QRegion HUDView::shape() const {
  QRegion region;
  const size_t n = marks_.size();
  if (n >= 2) {
    // The spine's pixels (it straddles x = 11) and one of halo either side.
    const int top = strip::centreY(0), bottom = strip::centreY(n - 1);
    region += QRect(strip::kCentreX - 2, top, 4, bottom - top);
  }
  for (size_t i = 0; i < n; ++i) {
    const int r = static_cast<int>(std::ceil(radiusOf(marks_[i].phase) + kHalo));
    const QRect box(strip::kCentreX - r, strip::centreY(i) - r, 2 * r, 2 * r);
    region += marks_[i].phase == kelvo::AgentPhase::failed ? QRegion(box) : QRegion(box, QRegion::Ellipse);
  }
  return region;
}

void HUDView::rebuild() {
  ++rebuilds_;
  const bool working = std::any_of(marks_.begin(), marks_.end(),
                                   [](const strip::Mark& m) { return m.phase == kelvo::AgentPhase::working; });
  // The desktop's reduced motion reaches the strip through its theme.
  const bool still = reduceMotion_ || (theme_ && theme_->reduceMotion());
  if (working && !still) {
    if (breath_.state() != QAbstractAnimation::Running) breath_.start();
  } else {
    breath_.stop();
  }
  setToolTip(plainToolTip(strip::toolTip(marks_)));
  setAccessibleName(QString::fromStdString(strip::accessibleLabel(marks_)));
  if (composited_)
    clearMask();
  else
    setMask(shape());
  QWidget::update();
}

bool HUDView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    showTip();
    return true;
  }
  return QWidget::event(event);
}

void HUDView::showTip() {
  if (toolTip().isEmpty()) {
    QToolTip::hideText();
    return;
  }
  const QRect strip = frameGeometry();
  QToolTip::showText(strip.topLeft(), toolTip(), this, rect());
  // Qt puts a tip under the pointer, over the marks, and wraps a markup
  // tip's lines: it goes beside the strip instead, each line whole.
  for (QWidget* tip : QApplication::topLevelWidgets()) {
    auto* label = qobject_cast<QLabel*>(tip);
    if (!label || !tip->inherits("QTipLabel") || !tip->isVisible()) continue;
    label->setWordWrap(false);
    label->adjustSize();
    QScreen* here = screen();
    const QRect room = here ? here->availableGeometry() : strip.adjusted(-10000, -10000, 10000, 10000);
    const bool left = strip.left() - room.left() >= room.right() - strip.right();
    const int x = left ? strip.left() - kTipGap - tip->width() : strip.right() + 1 + kTipGap;
    const int y = std::clamp(strip.center().y() - tip->height() / 2, room.top(),
                             std::max(room.top(), room.bottom() + 1 - tip->height()));
    tip->move(x, y);
  }
}

void HUDView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) rebuild();
  QWidget::changeEvent(event);
}

void HUDView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor colour = ink();
  const size_t n = marks_.size();
  if (composited_) {
    // A soft halo under each mark and the spine.
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(halo(), kHaloAlpha));
    if (n >= 2)
      painter.drawRect(QRectF(strip::kCentreX - 1.5, strip::kFirstY, 3, strip::centreY(n - 1) - strip::kFirstY));
    for (size_t i = 0; i < n; ++i) {
      const double r = radiusOf(marks_[i].phase) + kHalo;
      const QPointF c(strip::kCentreX, strip::centreY(i));
      if (marks_[i].phase == kelvo::AgentPhase::failed)
        painter.drawRoundedRect(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 1.5, 1.5);
      else
        painter.drawEllipse(c, r, r);
    }
  } else {
    // The shape keeps only these pixels, and nothing blends them with the
    // desktop: the halo is opaque and the marks are mixed onto it.
    painter.setClipRegion(shape());
    painter.fillRect(rect(), halo());
    painter.setClipping(false);
  }
  if (n >= 2) {
    painter.setPen(QPen(withAlpha(colour, 0.22), 1));
    painter.drawLine(QPointF(strip::kCentreX, strip::kFirstY), QPointF(strip::kCentreX, strip::centreY(n - 1)));
  }
  double breath = 1.0;
  if (breathing()) {
    const double t = breath_.currentValue().toDouble();
    const double half = QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(t <= 1 ? t : 2 - t);
    breath = 1.0 - 0.7 * half;
  }
  for (size_t i = 0; i < n; ++i) {
    const QPointF c(strip::kCentreX, strip::centreY(i));
    auto disc = [&](double diameter, double alpha) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(withAlpha(colour, alpha));
      painter.drawEllipse(c, diameter / 2, diameter / 2);
    };
    switch (marks_[i].phase) {
      case kelvo::AgentPhase::idle: disc(4, 0.25); break;
      case kelvo::AgentPhase::working:
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withAlpha(colour, breath), 1.2));
        painter.drawEllipse(c, 4.5, 4.5);
        break;
      case kelvo::AgentPhase::needsYou: disc(10, 1.0); break;
      case kelvo::AgentPhase::done: disc(6, 0.55); break;
      case kelvo::AgentPhase::failed:
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(colour, 0.55));
        painter.drawRect(QRectF(c.x() - 3, c.y() - 3, 6, 6));
        break;
    }
  }
}

void HUDView::mousePressEvent(QMouseEvent* event) {
  const auto index = strip::markAt(event->position().y(), marks_.size());
  Q_EMIT clicked(index ? QString::fromStdString(marks_[*index].id.rawValue) : QString());
}

HUDController::HUDController(QObject* parent, const QString& platform)
    : QObject(parent),
      view_(std::make_unique<HUDView>()),
      compositor_(std::make_unique<CompositorWatch>()),
      shown_(shownOn(platform)) {
  if (!shown_) kelvo::log::info("app", "the heads-up strip is off on Wayland; the tray icon's count stands for it");
  view_->setWindowTitle(QStringLiteral("Orvane agents"));
  view_->setComposited(compositor_->active());
  connect(compositor_.get(), &CompositorWatch::changed, view_.get(), &HUDView::setComposited);
  connect(view_.get(), &HUDView::clicked, this, &HUDController::clicked);
  // A screen plugged in or out: the strip goes to the main screen again.
  auto replace = [this] {
    QMetaObject::invokeMethod(
        this, [this] { followScreen(shell::mainScreen()); }, Qt::QueuedConnection);
  };
  connect(qGuiApp, &QGuiApplication::screenAdded, this, replace);
  connect(qGuiApp, &QGuiApplication::screenRemoved, this, replace);
}

HUDController::~HUDController() = default;

bool HUDController::shownOn(const QString& platform) { return !shell::isWaylandPlatform(platform.toStdString()); }

QRect HUDController::placement(const QRect& available, size_t marks) {
  const int h = strip::height(marks);
  return {available.x() + available.width() - strip::kWidth, available.y() + (available.height() - h) / 2, strip::kWidth, h};
}

void HUDController::followScreen(QScreen* screen) {
  if (screen_) screen_->disconnect(this);
  screen_ = screen;
  if (screen) {
    connect(screen, &QScreen::availableGeometryChanged, this, &HUDController::place);
    connect(screen, &QScreen::geometryChanged, this, &HUDController::place);
  }
  place();
}

void HUDController::place() {
  if (!screen_) return;
  if (view_->screen() != screen_) view_->setScreen(screen_);
  view_->setGeometry(placement(screen_->availableGeometry(), view_->marks().size()));
}

void HUDController::update(const std::vector<const kelvo::Agent*>& agents) {
  view_->setMarks(strip::marksFor(agents));
  present();
}

void HUDController::follow(const kelvo::FleetState& state, const kelvo::FleetChange& change) {
  // The first change seen starts the order, whatever it names.
  bool shown = change.everything || !following_;
  if (shown)
    order_.reset(state);
  else
    for (const FleetOrder::Step& step : order_.follow(state, change)) shown = shown || step.index < strip::kMostMarks;
  following_ = true;
  if (shown) {
    std::vector<const kelvo::Agent*> first;
    for (size_t i = 0; i < std::min(order_.size(), strip::kMostMarks); ++i)
      first.push_back(&state.agents.at(order_.at(i)));
    view_->setMarks(strip::marksFor(first));
  }
  present();
}

void HUDController::present() {
  if (view_->marks().empty() || !shown_) {
    view_->hide();
    return;
  }
  // The screen the user works on is asked for when the strip appears or
  // its marks change, not at every event of an unchanged fleet.
  if (!view_->isVisible() || !screen_ || view_->rebuilds() != placedAtRebuild_) {
    placedAtRebuild_ = view_->rebuilds();
    followScreen(shell::mainScreen());
  } else {
    place();
  }
  view_->show();
  view_->raise();
}

}  // namespace orvane
