#pragma once
// Speaks a short text to assistive technology at once (the notice, the undo
// toast). Qt 6.4 has no announcement call: the real one raises an
// accessibility alert whose name is the text; tests record what was said.
#include <QObject>
#include <QString>

namespace orvane {

class Announcer {
 public:
  virtual ~Announcer() = default;
  virtual void announce(const QString& text) = 0;
};

class AccessibleAnnouncer final : public Announcer {
 public:
  void announce(const QString& text) override;

 private:
  QObject alert_;  // carries the text as its name
};

}  // namespace orvane
