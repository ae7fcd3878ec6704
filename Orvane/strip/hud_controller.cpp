#include "Orvane/strip/hud_controller.h"

#include <QEasingCurve>
#include <algorithm>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "Orvane/strip/hud_accessible.h"
#include "Orvane/theme/theme.h"

namespace orvane {

namespace {

constexpr int kBreathMs = 1400;  // one way; it reverses, so a breath is twice this

QColor withAlpha(QColor colour, double alpha) {
  colour.setAlphaF(static_cast<float>(alpha));
  return colour;
}

QString plainToolTip(const std::string& text) {
  // Tool tips guess at rich text: escape, and keep the line breaks.
  return QString::fromStdString(text).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

}  // namespace

HUDView::HUDView() {
  installHudAccessibility();
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                 Qt::X11BypassWindowManagerHint);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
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
  QWidget::update();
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

HUDController::HUDController(QObject* parent) : QObject(parent), view_(std::make_unique<HUDView>()) {
  view_->setWindowTitle(QStringLiteral("Orvane agents"));
  connect(view_.get(), &HUDView::clicked, this, &HUDController::clicked);
  connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &HUDController::followScreen);
  followScreen(QGuiApplication::primaryScreen());
}

HUDController::~HUDController() = default;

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
  if (view_->marks().empty()) {
    view_->hide();
    return;
  }
  place();
  view_->show();
  view_->raise();
}

}  // namespace orvane
