#pragma once
// The heads-up strip: a 22 px column of marks at the right edge of the
// main screen (the one the user works on, shell/main_screen.h), one per agent,
// over every window. It never takes focus
// and stays out of the task switcher (an X11 override-redirect tool window
// that does not accept focus).
//  - Marks are drawn in the label colour: the theme's ink when the strip
//    has a theme, else the palette's text colour; each sits on a narrow
//    halo of the paper colour, so it reads on any desktop, light or dark.
//  - Without a compositing manager a transparent pixel shows black, so the
//    window is cut (X Shape) to the marks, their halos and the spine, and
//    what is left is drawn opaque: the desktop shows between the marks.
//    The strip follows a compositor that starts or ends.
//  - Marks are redrawn only when they change (or the ink or the
//    reduced-motion setting does); an unchanged fleet costs nothing.
//  - The window is re-placed when the screen's geometry changes, and moves
//    to the main screen when it appears, when its marks change and when a
//    screen comes or goes.
//  - A click reports the agent of the nearest mark, or none between or
//    beyond the marks (`clicked` with an empty id); the shell opens the
//    inbox on it.
//  - On native Wayland the strip is never shown: Qt 6.4 has no layer shell,
//    so a plain xdg-shell window can be neither kept at the screen's edge
//    nor kept from taking the keyboard, and the compositor puts it anywhere.
//    The tray icon's count stands for it there.
#include <QGuiApplication>
#include <QPointer>
#include <QRegion>
#include <QVariantAnimation>
#include <QWidget>

#include <memory>
#include <vector>

#include "Orvane/fleet_order.h"
#include "Orvane/strip/strip_marks.h"

class QScreen;

namespace orvane {

class CompositorWatch;
class Theme;

class HUDView : public QWidget {
  Q_OBJECT

 public:
  HUDView();

  void setMarks(std::vector<strip::Mark> marks);
  const std::vector<strip::Mark>& marks() const { return marks_; }
  // Drawing the working rings still, besides the theme's reduced motion
  // (the desktop's).
  void setReduceMotion(bool on);
  // Follows `theme` (none: the palette); it must outlive the view.
  void setTheme(const Theme* theme);
  // Whether the desktop blends the window's transparent pixels; without,
  // the window is cut to what it draws.
  void setComposited(bool on);
  bool composited() const { return composited_; }
  QColor ink() const;
  QColor halo() const;
  // What the window keeps without a compositor: the marks with their halos
  // and the spine.
  QRegion shape() const;
  bool breathing() const { return breath_.state() == QAbstractAnimation::Running; }
  int rebuilds() const { return rebuilds_; }

 Q_SIGNALS:
  void clicked(const QString& agent);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void rebuild();
  // The tool tip beside the strip, on the side with room, never over it.
  void showTip();

  std::vector<strip::Mark> marks_;
  bool reduceMotion_ = false;
  bool composited_ = true;
  const Theme* theme_ = nullptr;
  QMetaObject::Connection themeChanged_;
  QVariantAnimation breath_;
  int rebuilds_ = 0;
};

class HUDController : public QObject {
  Q_OBJECT

 public:
  // On the window system `platform` names (Qt's platform name).
  explicit HUDController(QObject* parent = nullptr, const QString& platform = QGuiApplication::platformName());
  ~HUDController() override;

  // The agents in display order (FleetState::sortedAgents); the first 14
  // are shown. No agents hides the strip.
  void update(const std::vector<const kelvo::Agent*>& agents);
  // The same for a fleet followed change by change (the model's `state()`
  // and the change its `stateChanged` carries): the marks are made again only when the change moved or
  // touched one of the first 14 agents, so an event costs the same with 5
  // agents or 500.
  void follow(const kelvo::FleetState& state, const kelvo::FleetChange& change);
  void setReduceMotion(bool on) { view_->setReduceMotion(on); }
  void setTheme(const Theme* theme) { view_->setTheme(theme); }
  HUDView& view() { return *view_; }
  // Whether the strip can be shown on `platform` without taking focus or
  // covering a window.
  static bool shownOn(const QString& platform);
  bool shown() const { return shown_; }
  // Where the strip goes on `screen` for `marks` marks.
  static QRect placement(const QRect& available, size_t marks);

 Q_SIGNALS:
  // An agent id, or empty when the click hit no mark.
  void clicked(const QString& agent);

 private:
  void place();
  void present();
  void followScreen(QScreen* screen);

  std::unique_ptr<HUDView> view_;
  std::unique_ptr<CompositorWatch> compositor_;
  QPointer<QScreen> screen_;
  FleetOrder order_;
  bool following_ = false;
  bool shown_ = true;
  int placedAtRebuild_ = -1;  // the view's rebuild count when the screen was last chosen
};

}  // namespace orvane
