#pragma once
// The night backdrop of the quiet screens: the canvas colour with a still
// over it. The still's pixels exist only while the backdrop can be seen:
//  - 16 ms after the backdrop is shown, or its window becomes visible
//    again, the file is read and decoded on the thread pool (a 1440 px
//    still is about 8 MB decoded; never on the main thread);
//  - hiding or minimising the window, or taking the backdrop off the
//    screen, drops the image at once, and a decode still under way is
//    discarded when it lands.
// A missing or unreadable file leaves the plain canvas; nothing is reported.
// The view fades the image in over 0.6 s (none with reduced motion) and
// draws it at 0.35 opacity when increased contrast is asked for.
#include <QColor>
#include <QFutureWatcher>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "Orvane/clock.h"
#include "Orvane/welcome/still.h"

class QQuickItem;
// QML's type description of attach() needs the whole type.
Q_MOC_INCLUDE(<QQuickItem>)
class QWindow;

namespace orvane {

class VisibilityReader;

class NightStill : public QObject {
  Q_OBJECT
  // NightStill.qml is the view; QML knows this as its controller.
  QML_NAMED_ELEMENT(NightStillController)
  QML_UNCREATABLE("A window gets its backdrops from the app.")
  Q_PROPERTY(QString still READ stillName CONSTANT)
  Q_PROPERTY(QColor canvas READ canvas CONSTANT)
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY imageChanged)
  Q_PROPERTY(bool visible READ visible WRITE setVisible NOTIFY visibleChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
  Q_PROPERTY(bool increasedContrast READ increasedContrast WRITE setIncreasedContrast NOTIFY increasedContrastChanged)
  Q_PROPERTY(double imageOpacity READ imageOpacity NOTIFY increasedContrastChanged)
  Q_PROPERTY(int fadeMs READ fadeMs NOTIFY reduceMotionChanged)

 public:
  static constexpr double delaySeconds = 0.016;
  static constexpr int fadeMilliseconds = 600;
  static constexpr double contrastOpacity = 0.35;

  NightStill(Still still, Clock& clock, StillLibrary library = {}, QObject* parent = nullptr);
  ~NightStill() override;

  // Reads and decodes a still's file; none when missing or unreadable.
  // Safe on any thread.
  static QImage decode(const StillLibrary& library, Still still);

  Still still() const { return still_; }
  QString stillName() const;
  static QColor canvas();
  bool hasImage() const { return !image_.isNull(); }
  const QImage& image() const { return image_; }

  // Whether the hosting window can be seen (the visibility reader writes it;
  // it starts true).
  bool visible() const { return visible_; }
  void setVisible(bool visible);
  // Whether the backdrop is on the screen at all; a view shows it on attach
  // and takes it away when its host goes.
  bool shown() const { return shown_; }
  void setShown(bool shown);

  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool on);
  bool increasedContrast() const { return increasedContrast_; }
  void setIncreasedContrast(bool on);
  double imageOpacity() const { return increasedContrast_ ? contrastOpacity : 1.0; }
  int fadeMs() const { return reduceMotion_ ? 0 : fadeMilliseconds; }

  // Puts the image into `host` (a QML Item that the view fades), follows the
  // host's window with a visibility reader and shows the backdrop; the host
  // going away takes it off the screen.
  Q_INVOKABLE void attach(QQuickItem* host);

 Q_SIGNALS:
  void imageChanged();
  void visibleChanged();
  void reduceMotionChanged();
  void increasedContrastChanged();

 private:
  void reload();
  void startDecode();
  void setImage(QImage image);
  void watchWindow(QWindow* window);

  Still still_;
  Clock& clock_;
  StillLibrary library_;
  QImage image_;
  bool visible_ = true;
  bool shown_ = false;
  bool reduceMotion_ = false;
  bool increasedContrast_ = false;
  TimerHandle delay_;
  QFutureWatcher<QImage>* decoding_ = nullptr;  // the run whose result counts
  QPointer<QQuickItem> host_;
  VisibilityReader* reader_ = nullptr;
};

}  // namespace orvane
