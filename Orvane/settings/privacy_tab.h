#pragma once
// The Privacy tab: two switches and the plan-limit threshold (edited by
// sending), and the providers' API keys. A key travels alone in its own
// request and never enters the settings; the tab never reads a stored key
// back, never logs one, and forgets the typed key once the keyring has it,
// its own copies overwritten before they are freed. A refused key stays in
// the field for another try.
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

#include "Orvane/settings/settings_controller.h"
#include "Orvane/task.h"

namespace orvane::settings {

class PrivacyTab : public orvane::settings::SettingsTab {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The settings window makes the tab's controller.")
  Q_PROPERTY(QString introduction READ introduction CONSTANT)
  Q_PROPERTY(QString keysHelp READ keysHelp CONSTANT)
  Q_PROPERTY(bool privacyMode READ privacyMode NOTIFY changed)
  Q_PROPERTY(bool learnedRouting READ learnedRouting NOTIFY changed)
  Q_PROPERTY(QStringList thresholds READ thresholdLabels CONSTANT)
  Q_PROPERTY(int threshold READ threshold NOTIFY changed)
  Q_PROPERTY(QStringList providers READ providerNames CONSTANT)
  Q_PROPERTY(int provider READ provider WRITE setProvider NOTIFY changed)
  Q_PROPERTY(QString keyLabel READ keyLabel NOTIFY changed)
  Q_PROPERTY(QString key READ key WRITE setKey NOTIFY keyChanged)
  Q_PROPERTY(bool canSave READ canSave NOTIFY keyChanged)
  Q_PROPERTY(bool canRemove READ canRemove NOTIFY changed)
  Q_PROPERTY(QString result READ result NOTIFY changed)

 public:
  explicit PrivacyTab(AppModel& model, QObject* parent = nullptr);
  ~PrivacyTab() override;

  static QString introduction();
  static QString keysHelp();
  static QStringList thresholdLabels();
  static QStringList providerNames();

  bool privacyMode() const;
  bool learnedRouting() const;
  int threshold() const;  // -1 when the stored one is none of the four
  int provider() const { return provider_; }
  void setProvider(int index);
  QString keyLabel() const;
  QString key() const { return key_; }
  void setKey(const QString& key);
  bool canSave() const;
  bool canRemove() const;
  // The last save's or removal's line, else savedNote.
  QString result() const;
  // "Saved: Anthropic, OpenAI." in the picker's order; empty when none.
  QString savedNote() const;

  Q_INVOKABLE void setPrivacyMode(bool on);
  Q_INVOKABLE void setLearnedRouting(bool on);
  Q_INVOKABLE void chooseThreshold(int index);
  Q_INVOKABLE void saveKey();
  Q_INVOKABLE void removeKey();

 Q_SIGNALS:
  void keyChanged();
  // The key was saved and dropped. The view empties its field on this
  // rather than by reading `key`, whose copies in the view we could not
  // overwrite.
  void keyForgotten();

 private:
  void save(std::optional<std::string> key);
  Task<void> sendKey(int provider, std::optional<std::string> key, unsigned edit);

  int provider_ = 0;
  QString key_;
  // Counts the field's edits: a saved key is forgotten only while the field
  // still holds what was sent, not a key typed since.
  unsigned edits_ = 0;
  std::optional<QString> message_;
  TaskScope scope_;  // last: its tasks use the fields above
};

}  // namespace orvane::settings
