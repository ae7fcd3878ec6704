#pragma once
// Speaks a short text to assistive technology at once (the notice, the undo
// toast). Qt 6.4 has no announcement call, and an event raised on an object
// without an accessible interface never reaches the desktop's accessibility
// bus. The real announcer keeps, in the app's focused window (else its
// first visible one), a one-pixel element of the notification role whose
// name becomes the text, and shows it again: Orca speaks a notification
// when it shows, once, and leaves the focus where it is (it says nothing
// for a showing alert or live region). Tests record what was said.
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>

class QQuickItem;
class QQuickWindow;

namespace orvane {

class Announcer {
 public:
  virtual ~Announcer() = default;
  virtual void announce(const QString& text) = 0;
};

class AccessibleAnnouncer final : public Announcer {
 public:
  void announce(const QString& text) override;
  // The live region of `window`, made on first use; none when the window
  // has no QML engine.
  QQuickItem* region(QQuickWindow* window);

 private:
  std::map<QQuickWindow*, QPointer<QQuickItem>> regions_;
};

}  // namespace orvane
