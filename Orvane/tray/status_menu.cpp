/*
 * Turns a mirrored fleet state into the menu's items, laid out as the head lines, the working
 * agents, the plan lines and the foot. `statusMenu` builds that list in one go, while `StatusMenu`
 * keeps it in `items_` and reports each edit it makes; both draw on the same helpers, which keeps
 * their lines alike. Positions are not stored but worked out from `kHeadLines`, `working_` and
 * `plans_`, so these have to agree with `items_` when `refresh` runs. A `reset` must have laid
 * down the items before `refresh`, or `follow` with a partial change, can index into them.
 */
#include "Orvane/tray/status_menu.h"

#include <algorithm>
#include <cmath>
#include <iterator>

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

// A working count wins over the connection, so agents still listed as working are counted even
// while disconnected.
QString statusLine(int64_t working, const StatusMenuContext& context) {
  if (working >= 1) return QString::number(working) + " working";
  if (context.connected) return QStringLiteral("Nothing running");
  return context.started ? QStringLiteral("Helper starting") : QStringLiteral("Helper waits for Connect");
}

MenuItem workingAgent(const kelvo::Agent& agent) {
  MenuItem item;
  // Cut before "&" is doubled: the other way round a doubled "&" would count as two characters,
  // and the cut could split the pair and leave a lone mnemonic mark.
  item.title = menuText(cutTitle(agent.title, kMenuTitleLength));
  MenuItem stop = action(QStringLiteral("Stop"), MenuCommand::stop);
  stop.agent = fromUTF8(agent.id.rawValue);
  item.submenu.push_back(std::move(stop));
  return item;
}

// The pointers lead into `state.plans`, so the result must not outlive the state. Plans with equal
// names keep the order in which the state lists them.
std::vector<const kelvo::PlanUsage*> plansByName(const kelvo::FleetState& state) {
  std::vector<const kelvo::PlanUsage*> plans;
  for (const auto& [provider, usage] : state.plans) plans.push_back(&usage);
  std::stable_sort(plans.begin(), plans.end(),
                   [](const kelvo::PlanUsage* a, const kelvo::PlanUsage* b) { return a->plan.name < b->plan.name; });
  return plans;
}

// The lines above the working agents: the entries, and the counts.
constexpr size_t kHeadLines = 4;
// Must return exactly `kHeadLines` items whatever the counts are, since `follow` and `refresh`
// place the agents and plans right after them.
std::vector<MenuItem> head(int64_t needsYou, int64_t working, const StatusMenuContext& context) {
  std::vector<MenuItem> items;
  items.push_back(action(QString("Ask") + QChar(0x2026), MenuCommand::ask, context.askShortcut));
  items.push_back(action(needsYou == 0 ? QStringLiteral("Inbox") : QStringLiteral("Inbox (%1)").arg(needsYou),
                         MenuCommand::inbox, QStringLiteral("Ctrl+I")));
  items.push_back(MenuItem::separator());
  items.push_back(line(statusLine(working, context)));
  return items;
}

// A plan without a binding window gives no line, so there can be fewer lines than plans; callers
// count the result, not `state.plans`.
std::vector<MenuItem> planLines(const kelvo::FleetState& state, double now) {
  std::vector<MenuItem> items;
  for (const kelvo::PlanUsage* usage : plansByName(state))
    if (auto text = planLine(*usage, now)) items.push_back(line(menuText(*text)));
  return items;
}

std::vector<MenuItem> foot(const StatusMenuContext& context) {
  std::vector<MenuItem> items;
  items.push_back(MenuItem::separator());
  items.push_back(action(QString("Settings") + QChar(0x2026), MenuCommand::settings, QStringLiteral("Ctrl+,")));
  MenuItem updates = action(QString("Check for Updates") + QChar(0x2026), MenuCommand::checkForUpdates);
  updates.enabled = context.updater;
  items.push_back(std::move(updates));
  items.push_back(action("About " + fromUTF8(kelvo::Brand::name), MenuCommand::about));
  items.push_back(MenuItem::separator());
  items.push_back(action("Quit " + fromUTF8(kelvo::Brand::name), MenuCommand::quit, QStringLiteral("Ctrl+Q")));
  return items;
}

void append(std::vector<MenuItem>& items, std::vector<MenuItem> more) {
  items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

int64_t needsYouCount(const kelvo::FleetState& state) { return state.count(kelvo::AgentPhase::needsYou); }

QString accessibilityValue(int64_t needsYou) {
  if (needsYou == 0) return QStringLiteral("Nothing needs you");
  return QString::number(needsYou) + " need you";
}

// With a limit of 48, a title of 48 characters passes whole and one of 49 becomes its first 47 and
// "…". A limit of 0 means no cut, which also keeps `limit - 1` from wrapping around.
QString cutTitle(std::string_view title, size_t limit) {
  if (limit == 0 || kelvo::text::characterCount(title, limit + 1) <= limit) return fromUTF8(title);
  return fromUTF8(kelvo::text::prefixCharacters(title, limit - 1)) + QChar(0x2026);
}

QString menuText(const QString& text) {
  QString out = text;
  return out.replace('&', QStringLiteral("&&"));
}

// A peak of 0.745 leaves 25.5, shown as 26; a peak of 1.2 gives -20.
int percentLeft(double peak) { return static_cast<int>(std::round((1.0 - peak) * 100.0)); }

// The name is left as it is here; `planLines` doubles its "&" for the menu.
std::optional<QString> planLine(const kelvo::PlanUsage& usage, double now) {
  const std::optional<kelvo::UsageWindow> binding = usage.binding();
  if (!binding) return std::nullopt;
  QString text = fromUTF8(usage.plan.name) + ": " + QString::number(percentLeft(usage.peak())) + "% left";
  if (binding->resetsAt) text += ", resets " + relativeDate(*binding->resetsAt, now);
  return text;
}

std::vector<MenuItem> statusMenu(const kelvo::FleetState& state, const StatusMenuContext& context) {
  std::vector<MenuItem> items = head(needsYouCount(state), state.count(kelvo::AgentPhase::working), context);
  for (const kelvo::Agent* agent : state.sortedAgents())
    if (agent->phase() == kelvo::AgentPhase::working) items.push_back(workingAgent(*agent));
  append(items, planLines(state, context.now));
  append(items, foot(context));
  return items;
}

std::vector<MenuEdit> StatusMenu::reset(const kelvo::FleetState& state, const StatusMenuContext& context) {
  // Comes first: the counts in the head and the order of the agents below are read from
  // `working_`.
  working_.reset(state);
  std::vector<MenuItem> items = head(needsYou(), working_.count(kelvo::AgentPhase::working), context);
  for (size_t i = 0; i < working_.size(); ++i) items.push_back(workingAgent(state.agents.at(working_.at(i))));
  std::vector<MenuItem> plans = planLines(state, context.now);
  // Counted before the lines are moved away; the next `refresh` needs it to know how many to
  // replace.
  plans_ = plans.size();
  append(items, std::move(plans));
  append(items, foot(context));
  std::vector<MenuEdit> edits;
  edit(edits, 0, items_.size(), std::move(items));
  return edits;
}

std::vector<MenuEdit> StatusMenu::follow(const kelvo::FleetState& state, const kelvo::FleetChange& change,
                                         const StatusMenuContext& context) {
  if (change.everything) return reset(state, context);
  using Step = FleetOrder::Step;
  // `working_` is now wholly up to date while `items_` still lags; the loop brings it level one
  // step at a time, each index applying to the items as the earlier steps left them.
  const std::vector<Step> steps = working_.follow(state, change);
  std::vector<MenuEdit> edits;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // The agent at index 2 is item 6, after the four head lines.
    const size_t at = kHeadLines + step.index;
    if (step.kind == Step::Kind::insert) {
      edit(edits, at, 0, {workingAgent(state.agents.at(step.agent))});
      continue;
    }
    // Taken out and put back in the same place: redrawn only if it changed.
    const bool stays = i + 1 < steps.size() && steps[i + 1].kind == Step::Kind::insert &&
                       steps[i + 1].agent == step.agent && steps[i + 1].index == step.index;
    if (!stays) {
      edit(edits, at, 1, {});
      continue;
    }
    // Skips the insert of the pair, which would otherwise add the agent a second time.
    ++i;
    replace(edits, at, 1, {workingAgent(state.agents.at(step.agent))});
  }
  // Only after the loop, when the agents in `items_` are as many as `working_.size()` says;
  // earlier, the plans would be looked for in the wrong place.
  std::vector<MenuEdit> lines = refresh(state, context);
  edits.insert(edits.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  return edits;
}

std::vector<MenuEdit> StatusMenu::refresh(const kelvo::FleetState& state, const StatusMenuContext& context) {
  std::vector<MenuEdit> edits;
  std::vector<MenuItem> top = head(needsYou(), working_.count(kelvo::AgentPhase::working), context);
  // Compared line by line, so a new working count replaces one item and leaves "Ask…" alone.
  for (size_t i = 0; i < top.size(); ++i) replace(edits, i, 1, {std::move(top[i])});
  const size_t plansAt = kHeadLines + working_.size();
  std::vector<MenuItem> plans = planLines(state, context.now);
  const size_t count = plans.size();
  // `plans_` still holds the old number of lines, the ones to take out. With 2 agents and plans
  // going from 1 to 2, one item at 6 gives way to two, and the foot is then found at 8.
  replace(edits, plansAt, plans_, std::move(plans));
  plans_ = count;
  const size_t footAt = plansAt + plans_;
  replace(edits, footAt, items_.size() - footAt, foot(context));
  return edits;
}

void StatusMenu::edit(std::vector<MenuEdit>& edits, size_t at, size_t removed, std::vector<MenuItem> inserted) {
  const auto from = items_.begin() + static_cast<std::ptrdiff_t>(at);
  const auto to = items_.erase(from, from + static_cast<std::ptrdiff_t>(removed));
  // Copied rather than moved, because the edit recorded next carries the same items to the caller.
  items_.insert(to, inserted.begin(), inserted.end());
  edits.push_back({at, removed, std::move(inserted)});
}

// An edit only where the items differ.
void StatusMenu::replace(std::vector<MenuEdit>& edits, size_t at, size_t count, std::vector<MenuItem> items) {
  const auto from = items_.begin() + static_cast<std::ptrdiff_t>(at);
  // The form with both ends also compares lengths, so a plan line added or gone counts as a
  // difference; two empty ranges give no edit.
  if (std::equal(from, from + static_cast<std::ptrdiff_t>(count), items.begin(), items.end())) return;
  edit(edits, at, count, std::move(items));
}

}  // namespace orvane
