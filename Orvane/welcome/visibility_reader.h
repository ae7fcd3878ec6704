#pragma once
// Whether a window can be seen: shown and not minimised. X11 tells a client
// when its window is unmapped or minimised but not when another window
// covers it, so a covered window still counts as visible here.
// `visible` starts true and changes only when the window's state does.
#include <QObject>
#include <QPointer>
#include <QWindow>

namespace orvane {

class VisibilityReader : public QObject {
  Q_OBJECT

 public:
  explicit VisibilityReader(QObject* parent = nullptr);

  // Moves the watch to `window` (none stops it). The current value is kept:
  // it is not written when a watch starts.
  void watch(QWindow* window);
  bool visible() const { return visible_; }
  static bool canBeSeen(const QWindow& window);

 Q_SIGNALS:
  void visibleChanged(bool visible);

 private:
  void update();

  QPointer<QWindow> window_;
  QMetaObject::Connection visibility_;
  bool visible_ = true;
};

}  // namespace orvane
