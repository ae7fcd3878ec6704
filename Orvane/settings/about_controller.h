#pragma once
// What the About window shows: the app's name and version, the night
// stills' credits, and the licence of the toolkit the app is built on.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace orvane {

class StillLibrary;

class AboutController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The shell makes the app's one.")
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString credits READ credits CONSTANT)
  Q_PROPERTY(QString licence READ licence CONSTANT)

 public:
  explicit AboutController(const StillLibrary& stills, QObject* parent = nullptr);

  QString name() const;
  QString version() const;  // "Version 1.2.1"
  QString credits() const { return credits_; }
  QString licence() const;

 private:
  QString credits_;
};

}  // namespace orvane
