#pragma once
// The Rules tab: the routing strategy (saved on each pick), the rules
// editor, its live reading "As understood" by the same compiler the daemon
// runs (local and synchronous: no request while typing), and Save Rules,
// which sends only the text; the daemon compiles what it stores.
// The lines the compiler cannot read are said once the user pauses typing
// (not on every key), when they differ from those last said or loaded.
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <string>
#include <vector>

#include "Orvane/clock.h"
#include "Orvane/settings/settings_controller.h"

namespace orvane::settings {

class RulesTab : public orvane::settings::SettingsTab {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The settings window makes the tab's controller.")
  Q_PROPERTY(QStringList strategies READ strategies CONSTANT)
  Q_PROPERTY(int strategy READ strategy NOTIFY changed)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  // Entries of {source, reading, understood}: the compiled rules in the
  // text's order, then the lines the compiler could not read.
  Q_PROPERTY(QVariantList preview READ preview NOTIFY textChanged)
  Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

 public:
  // The pause in typing after which the unread lines are said.
  static constexpr double readingPauseSeconds = 1.0;

  // Loads the stored rules text; it is not refreshed while the tab lives.
  explicit RulesTab(AppModel& model, QObject* parent = nullptr);

  static QStringList strategies();
  int strategy() const;
  QString text() const { return text_; }
  void setText(const QString& text);
  QVariantList preview() const;
  // The text differs, character for character, from the stored one.
  bool canSave() const;

  Q_INVOKABLE void chooseStrategy(int index);
  Q_INVOKABLE void save();

 Q_SIGNALS:
  void textChanged();

 private:
  void sayUnread();

  QString text_;
  std::vector<std::string> unread_;  // as last said, or as loaded
  TimerHandle pause_;
};

}  // namespace orvane::settings
