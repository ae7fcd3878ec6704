/*
 * Shows which agent tools the model's doctor report found and whether each is on for routing. No
 * search begins here until the model has started; before that the tab points to the Welcome
 * window. Reports come back through doctorChanged, and a switch goes out as a settings edit, not
 * as a change to the tab's own data.
 */
#include "Orvane/settings/agents_tab.h"

#include <QVariantMap>

#include <algorithm>

#include "Orvane/app_model.h"
#include "Orvane/settings/settings_edit.h"

namespace orvane::settings {

using kelvo::Harness;

AgentsTab::AgentsTab(AppModel& model, QObject* parent) : SettingsTab(SettingsController::agents, model, parent) {
  list_.setReport(model.doctor());
  connect(&model, &AppModel::doctorChanged, this, [this] {
    list_.setReport(model_.doctor());
    Q_EMIT changed();
  });
  // Leaves `checking` alone: Check Again stays available meanwhile.
  if (model.started()) {
    // A report already held is shown as it is; only a missing one costs a run.
    if (!model.doctor()) scope_.spawn(model.runDoctor());
    return;
  }
  connect(&model, &AppModel::startedChanged, this, [this] {
    Q_EMIT changed();
    if (!model_.doctor()) scope_.spawn(model_.runDoctor());
  });
  model.announce(waitsForConnectSentence());
}

bool AgentsTab::hasReport() const { return model_.doctor().has_value(); }

QString AgentsTab::waitingText() const {
  if (!model_.started()) return waitsForConnectSentence();
  return QStringLiteral("Looking for agents on this computer…");
}

QString AgentsTab::waitsForConnectSentence() {
  return QStringLiteral("Your agents are looked for when you press Connect my agents in the Welcome window.");
}

QVariantList AgentsTab::routing() const {
  QVariantList out;
  if (!model_.doctor()) return out;
  const auto& disabled = model_.state().settings.disabledHarnesses;
  for (const auto& status : model_.doctor()->harnesses) {
    // A harness without a path gets no row, even if the settings list it as disabled.
    if (!status.path) continue;
    const auto name = kelvo::displayName(status.harness);
    const bool on = std::find(disabled.begin(), disabled.end(), status.harness) == disabled.end();
    out << QVariantMap{{QStringLiteral("harness"), int(status.harness)},
                       {QStringLiteral("name"), QString::fromUtf8(name.data(), int(name.size()))},
                       {QStringLiteral("on"), on}};
  }
  return out;
}

QString AgentsTab::checkText() const {
  return checking_ ? QStringLiteral("Checking…") : QStringLiteral("Check Again");
}

void AgentsTab::setRouting(int harness, bool on) {
  // The view sends a plain int, so it is bounded before the cast; a harness numbered above ombrel
  // would be ignored.
  if (harness < 0 || harness > int(Harness::ombrel)) return;
  const auto h = static_cast<Harness>(harness);
  send(model_, [h, on](kelvo::Settings& s) {
    // Erasing first keeps one entry at most: switching off twice still leaves h listed once, and
    // switching on just removes it.
    std::erase(s.disabledHarnesses, h);
    if (!on) s.disabledHarnesses.push_back(h);
  });
}

void AgentsTab::checkAgain() {
  if (!model_.started()) {
    model_.announce(waitsForConnectSentence());
    return;
  }
  if (checking_) return;
  // Set before the spawn, so a second press returns early until detect() clears it.
  checking_ = true;
  Q_EMIT changed();
  scope_.spawn(detect());
}

Task<void> AgentsTab::detect() {
  co_await model_.runDoctor();
  checking_ = false;
  Q_EMIT changed();
}

}  // namespace orvane::settings
