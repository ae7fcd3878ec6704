#pragma once
// The Agents tab: the agent tools the daemon found (the shared agent list
// of the last detection report, kept by the model), one "Use for routing"
// box per installed tool over the settings' disabledHarnesses, and Check
// Again. Showing the tab fetches a report only when the model holds none;
// that fetch ends with the tab. During the first run, before the welcome
// window's Connect, the tab asks nothing (that would start the helper): it
// says that the agents are looked for once Connect is pressed, and fetches
// then if it is still open and the model still holds no report.
#include <QString>
#include <QVariantList>

#include "Orvane/agent_list.h"
#include "Orvane/settings/settings_controller.h"
#include "Orvane/task.h"

namespace orvane::settings {

class AgentsTab : public orvane::settings::SettingsTab {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The settings window makes the tab's controller.")
  Q_PROPERTY(bool hasReport READ hasReport NOTIFY changed)
  // In place of the list while there is no report: that the tab looks, or
  // what it waits for.
  Q_PROPERTY(QString waitingText READ waitingText NOTIFY changed)
  // The shared list of the model's report (AgentList).
  Q_PROPERTY(orvane::AgentList* list READ list CONSTANT)
  // Entries of {harness, name, on}: the installed tools in the report's order.
  Q_PROPERTY(QVariantList routing READ routing NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(QString checkText READ checkText NOTIFY changed)

 public:
  explicit AgentsTab(AppModel& model, QObject* parent = nullptr);

  bool hasReport() const;
  QString waitingText() const;
  static QString waitsForConnectSentence();
  AgentList* list() { return &list_; }
  QVariantList routing() const;
  bool checking() const { return checking_; }
  QString checkText() const;

  // `harness` is the tool's place in kelvo::Harness. Every click sends the
  // whole record, even when the list would not change.
  Q_INVOKABLE void setRouting(int harness, bool on);
  // Before the first run's Connect it only says what it waits for.
  Q_INVOKABLE void checkAgain();

 private:
  Task<void> detect();

  AgentList list_;
  bool checking_ = false;
  TaskScope scope_;  // last: its tasks use the fields above
};

}  // namespace orvane::settings
