#pragma once
// The small credit line under a still: shown upper-cased, read out as
// "Image: " and the line as written. Empty when the credits have no line.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "Orvane/welcome/still.h"

namespace orvane {

class StillCredit : public QObject {
  Q_OBJECT
  // StillCredit.qml is the view; QML knows this as its controller.
  QML_NAMED_ELEMENT(StillCreditController)
  QML_UNCREATABLE("A window gets its backdrops' credits from the app.")
  Q_PROPERTY(QString text READ text CONSTANT)
  Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)

 public:
  StillCredit(Still still, const StillLibrary& library, QObject* parent = nullptr);

  const QString& line() const { return line_; }
  QString text() const { return line_.toUpper(); }
  QString accessibleName() const { return line_.isEmpty() ? QString() : QStringLiteral("Image: ") + line_; }

 private:
  QString line_;
};

}  // namespace orvane
