#include "Orvane/tray/status_menu.h"

#include <algorithm>
#include <cmath>

#include "KelvoCore/brand.h"
#include "KelvoCore/text.h"
#include "Orvane/tray/relative_date.h"

namespace orvane {
namespace {

QString fromUTF8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

MenuItem action(QString title, MenuCommand command, QString shortcut = {}) {
  MenuItem item;
  item.title = std::move(title);
  item.command = command;
  item.shortcut = std::move(shortcut);
  return item;
}

MenuItem line(QString title) {
  MenuItem item;
  item.title = std::move(title);
  item.enabled = false;
  return item;
}

QString statusLine(const kelvo::FleetState& state, bool connected) {
  const int64_t working = state.count(kelvo::AgentPhase::working);
  if (working >= 1) return QString::number(working) + " working";
  return connected ? QStringLiteral("Nothing running") : QStringLiteral("Helper starting");
}

MenuItem workingAgent(const kelvo::Agent& agent) {
  MenuItem item;
  item.title = menuText(cutTitle(agent.title, kMenuTitleLength));
  MenuItem stop = action(QStringLiteral("Stop"), MenuCommand::stop);
  stop.agent = fromUTF8(agent.id.rawValue);
  item.submenu.push_back(std::move(stop));
  return item;
}

std::vector<const kelvo::PlanUsage*> plansByName(const kelvo::FleetState& state) {
  std::vector<const kelvo::PlanUsage*> plans;
  for (const auto& [provider, usage] : state.plans) plans.push_back(&usage);
  std::stable_sort(plans.begin(), plans.end(),
                   [](const kelvo::PlanUsage* a, const kelvo::PlanUsage* b) { return a->plan.name < b->plan.name; });
  return plans;
}

}  // namespace

int64_t needsYouCount(const kelvo::FleetState& state) { return state.count(kelvo::AgentPhase::needsYou); }

QString accessibilityValue(int64_t needsYou) {
  if (needsYou == 0) return QStringLiteral("Nothing needs you");
  return QString::number(needsYou) + " need you";
}

QString cutTitle(std::string_view title, size_t limit) {
  if (limit == 0 || kelvo::text::characterCount(title, limit + 1) <= limit) return fromUTF8(title);
  return fromUTF8(kelvo::text::prefixCharacters(title, limit - 1)) + QChar(0x2026);
}

QString menuText(const QString& text) {
  QString out = text;
  return out.replace('&', QStringLiteral("&&"));
}

int percentLeft(double peak) { return static_cast<int>(std::round((1.0 - peak) * 100.0)); }

std::optional<QString> planLine(const kelvo::PlanUsage& usage, double now) {
  const std::optional<kelvo::UsageWindow> binding = usage.binding();
  if (!binding) return std::nullopt;
  QString text = fromUTF8(usage.plan.name) + ": " + QString::number(percentLeft(usage.peak())) + "% left";
  if (binding->resetsAt) text += ", resets " + relativeDate(*binding->resetsAt, now);
  return text;
}

std::vector<MenuItem> statusMenu(const kelvo::FleetState& state, const StatusMenuContext& context) {
  const int64_t needsYou = needsYouCount(state);
  std::vector<MenuItem> items;
  items.push_back(action(QString("Ask") + QChar(0x2026), MenuCommand::ask, context.askShortcut));
  items.push_back(action(needsYou == 0 ? QStringLiteral("Inbox") : QStringLiteral("Inbox (%1)").arg(needsYou),
                         MenuCommand::inbox, QStringLiteral("Ctrl+I")));
  items.push_back(MenuItem::separator());
  items.push_back(line(statusLine(state, context.connected)));
  for (const kelvo::Agent* agent : state.sortedAgents())
    if (agent->phase() == kelvo::AgentPhase::working) items.push_back(workingAgent(*agent));
  for (const kelvo::PlanUsage* usage : plansByName(state))
    if (auto text = planLine(*usage, context.now)) items.push_back(line(menuText(*text)));
  items.push_back(MenuItem::separator());
  items.push_back(action(QString("Settings") + QChar(0x2026), MenuCommand::settings, QStringLiteral("Ctrl+,")));
  MenuItem updates = action(QString("Check for Updates") + QChar(0x2026), MenuCommand::checkForUpdates);
  updates.enabled = context.updater;
  items.push_back(std::move(updates));
  items.push_back(MenuItem::separator());
  items.push_back(action("Quit " + fromUTF8(kelvo::Brand::name), MenuCommand::quit, QStringLiteral("Ctrl+Q")));
  return items;
}

}  // namespace orvane
