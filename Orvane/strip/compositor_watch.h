#pragma once
// Whether a compositing manager draws the desktop, and when that changes.
// Without one, an X11 window's transparent pixels show black; the strip then
// cuts its window to its marks instead. On X11 a compositing manager owns
// the selection _NET_WM_CM_S<screen>; XFixes reports each change of its
// owner, so a compositor started or ended later is followed at once.
// Off X11 (Wayland, the offscreen platform) windows are always composited.
#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>

namespace orvane {

class CompositorWatch final : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  explicit CompositorWatch(QObject* parent = nullptr);
  ~CompositorWatch() override;

  bool active() const { return active_; }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 Q_SIGNALS:
  void changed(bool active);

 private:
  void readOwner();

  void* connection_ = nullptr;  // the application's xcb connection; none off X11
  uint32_t selection_ = 0;      // the atom _NET_WM_CM_S<screen>
  uint8_t notifyEvent_ = 0;     // XFixes' selection-notify event code; 0: not watching
  bool active_ = true;
};

}  // namespace orvane
