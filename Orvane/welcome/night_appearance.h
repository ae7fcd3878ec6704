#pragma once
// Forces a window into the dark appearance while on, whatever the desktop's
// colour scheme: the window's explicit appearance (a property the views and
// the theme read, "dark" or none) and its clear colour, so no light frame
// shows before the content draws. Off clears any explicit appearance of the
// window, not only one set here; applying the same value twice changes
// nothing.
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

class QQuickItem;
// QML's type description of attach() needs the whole type.
Q_MOC_INCLUDE(<QQuickItem>)

namespace orvane {

inline constexpr const char* kAppearanceProperty = "orvaneAppearance";

class NightAppearance : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The welcome controller holds the one of its window.")
  Q_PROPERTY(bool on READ on WRITE setOn NOTIFY onChanged)

 public:
  explicit NightAppearance(bool on = true, QObject* parent = nullptr);

  bool on() const { return on_; }
  void setOn(bool on);

  // Makes `window` match `on`; true when it changed anything.
  static bool apply(QWindow* window, bool on);

  // Follows the window of `host` (a QML Item placed behind the content).
  Q_INVOKABLE void attach(QQuickItem* host);

 Q_SIGNALS:
  void onChanged();

 private:
  bool on_;
  QPointer<QWindow> window_;
};

}  // namespace orvane
