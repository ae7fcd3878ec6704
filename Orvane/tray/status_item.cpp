#include "Orvane/tray/status_item.h"

#include <QAction>
#include <QCursor>
#include <QDateTime>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>

#include "KelvoCore/brand.h"
#include "KelvoCore/log.h"
#include "Orvane/app_model.h"
#include "Orvane/theme/key_names.h"
#include "Orvane/tray/status_icon.h"

namespace orvane {
namespace {

double wallClock() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

Task<void> sendStop(AppModel& model, kelvo::AgentID agent) {
  // Named before the await: g++ 12 destroys an aggregate built inside a
  // co_await's expression twice. The reply is dropped: the daemon's events
  // show the stop.
  kelvo::Request stop = kelvo::RequestStop{std::move(agent)};
  co_await model.request(std::move(stop));
}

// Takes an entry out of its menu, with its submenu (which owns the entry).
// It is freed from the event loop, never here: a menu hides before it runs
// the entry picked, so whatever runs meanwhile (the entry's own action
// included) must not free what Qt is still activating.
void drop(QMenu& menu, QAction* action) {
  menu.removeAction(action);
  if (QMenu* sub = action->menu())
    sub->deleteLater();
  else
    action->deleteLater();
}

}  // namespace

StatusItem::StatusItem(AppModel& model) : StatusItem(model, Options{}) {}

StatusItem::StatusItem(AppModel& model, Options options, QObject* parent)
    : QObject(parent), model_(model), options_(std::move(options)), menu_(std::make_unique<QMenu>()) {
  if (!options_.now) options_.now = wallClock;
  if (!options_.stop) options_.stop = [this](const kelvo::AgentID& agent) { model_.run(sendStop(model_, agent)); };

  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setContextMenu(menu_.get());
  // Changes that came while it was open show at its next opening (or the
  // next change): never as it closes, which is when Qt runs the entry picked.
  connect(menu_.get(), &QMenu::aboutToShow, this, &StatusItem::refreshMenu);
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) menu_->popup(QCursor::pos());
  });
  connect(&model_, &AppModel::stateChanged, this, &StatusItem::followState);
  connect(&model_, &AppModel::connectedChanged, this, &StatusItem::refreshMenu);
  connect(&model_, &AppModel::startedChanged, this, &StatusItem::refreshMenu);
  connect(&minute_, &QTimer::timeout, this, &StatusItem::refreshMenu);
  minute_.start(60'000);

  show(content_.reset(model_.state(), context()));
  showCount();
  tray_->show();
  if (!trayAvailable())
    kelvo::log::info("app", "no tray is available: the status item stays hidden until a tray host appears; "
                            "the hot key and Orvane --toggle-ask still open the ask panel");
}

StatusItem::~StatusItem() = default;

bool StatusItem::trayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

StatusMenuContext StatusItem::context() const {
  StatusMenuContext context;
  context.connected = model_.connected();
  context.started = model_.started();
  context.updater = options_.updater;
  context.askShortcut = keyNames(model_.state().settings.hotKey);
  context.now = options_.now();
  return context;
}

void StatusItem::followState(const kelvo::FleetChange& change) {
  show(content_.follow(model_.state(), change, context()));
  showCount();
}

void StatusItem::refreshMenu() { show(content_.refresh(model_.state(), context())); }

void StatusItem::showCount() {
  const int64_t count = content_.needsYou();
  if (count == shownCount_) return;
  shownCount_ = count;
  tray_->setIcon(statusIcon(count));
  tray_->setToolTip(accessibilityValue(count));
}

void StatusItem::show(const std::vector<MenuEdit>& edits) {
  // An open menu stays as it was opened.
  if (menu_->isVisible()) {
    stale_ = stale_ || !edits.empty();
    return;
  }
  if (stale_) {
    stale_ = false;
    for (QAction* action : menu_->actions()) drop(*menu_, action);
    fill(*menu_, nullptr, content_.items());
    return;
  }
  for (const MenuEdit& edit : edits) {
    const QList<QAction*> actions = menu_->actions();
    const auto at = static_cast<qsizetype>(edit.at);
    const auto end = at + static_cast<qsizetype>(edit.removed);
    for (qsizetype i = at; i < end; ++i) drop(*menu_, actions[i]);
    fill(*menu_, end < actions.size() ? actions[end] : nullptr, edit.inserted);
  }
}

// Puts the items' entries into `menu` before `before` (none: at the end).
void StatusItem::fill(QMenu& menu, QAction* before, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::separator) {
      menu.insertSeparator(before);
      continue;
    }
    if (!item.submenu.empty()) {
      auto* sub = new QMenu(item.title, &menu);
      menu.insertMenu(before, sub);
      fill(*sub, nullptr, item.submenu);
      continue;
    }
    auto* action = new QAction(item.title, &menu);
    action->setEnabled(item.enabled && item.command != MenuCommand::none);
    if (!item.shortcut.isEmpty()) action->setShortcut(QKeySequence(item.shortcut, QKeySequence::PortableText));
    const MenuItem copy = item;
    connect(action, &QAction::triggered, this, [this, copy] { run(copy); });
    menu.insertAction(before, action);
  }
}

void StatusItem::run(const MenuItem& item) {
  switch (item.command) {
    case MenuCommand::ask:
      Q_EMIT askRequested();
      break;
    case MenuCommand::inbox:
      Q_EMIT inboxRequested();
      break;
    case MenuCommand::stop:
      options_.stop(kelvo::AgentID(item.agent.toStdString()));
      break;
    case MenuCommand::settings:
      Q_EMIT settingsRequested();
      break;
    case MenuCommand::checkForUpdates:
      Q_EMIT updateCheckRequested();
      break;
    case MenuCommand::about:
      Q_EMIT aboutRequested();
      break;
    case MenuCommand::quit:
      Q_EMIT quitRequested();
      break;
    case MenuCommand::none:
      break;
  }
}

}  // namespace orvane
