/*
 * Turns a tab index into a freshly made page owned by the controller, and narrows the model's
 * broad state signal down to settings changes for that page. The constructor goes through the same
 * setTab path as later choices. Notices pass straight through from the model, which must therefore
 * be set in the services and outlive the controller.
 */
#include "Orvane/settings/settings_controller.h"

#include "Orvane/app_model.h"
#include "Orvane/settings/agents_tab.h"
#include "Orvane/settings/general_tab.h"
#include "Orvane/settings/privacy_tab.h"
#include "Orvane/settings/rules_tab.h"
#include "Orvane/settings/servers_tab.h"

namespace orvane {

namespace settings {

SettingsTab::SettingsTab(int index, AppModel& model, QObject* parent)
    : QObject(parent), model_(model), index_(index), shown_(model.state().settings) {
  connect(&model, &AppModel::stateChanged, this, &SettingsTab::settingsMayHaveChanged);
}

void SettingsTab::settingsMayHaveChanged() {
  // Each page compares against its own copy, so a state change that leaves the settings equal
  // emits nothing.
  if (model_.state().settings == shown_) return;
  shown_ = model_.state().settings;
  Q_EMIT changed();
}

QString SettingsTab::title() const { return SettingsController::titles().value(index_); }

}  // namespace settings

SettingsController::SettingsController(Services services, int tab, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  connect(services_.model, &AppModel::noticeChanged, this, &SettingsController::noticeChanged);
  setTab(tab);
}

SettingsController::~SettingsController() = default;

QStringList SettingsController::titles() {
  // The order must match enum Tab, whose values index this list.
  return {QStringLiteral("General"), QStringLiteral("Agents"), QStringLiteral("Servers"), QStringLiteral("Rules"),
          QStringLiteral("Privacy")};
}

void SettingsController::setTab(int tab) {
  // tab_ starts at -1, so the constructor's first call is not taken for a repeat; an out-of-range
  // index there leaves page() null.
  if (tab < general || tab > privacy || tab == tab_) return;
  tab_ = tab;
  // The old page may still be read by the view that is going away.
  if (page_) page_->deleteLater();
  page_ = makePage(tab);
  Q_EMIT pageChanged();
}

QString SettingsController::notice() const { return services_.model->noticeText(); }

void SettingsController::announce(const QString& text) const { services_.model->announce(text); }

settings::SettingsTab* SettingsController::makePage(int tab) {
  AppModel& model = *services_.model;
  switch (tab) {
    case general:
      return new settings::GeneralTab(model, *services_.defaults, services_.checkForUpdates, services_.hotKey, this);
    case agents: return new settings::AgentsTab(model, this);
    case servers: return new settings::ServersTab(model, this);
    case rules: return new settings::RulesTab(model, this);
    default: return new settings::PrivacyTab(model, this);
  }
}

}  // namespace orvane
