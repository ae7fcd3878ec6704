// The tray glue without a tray: the menu it builds from the model's state,
// kept current while closed, its actions, the tool tip and the icon.
#include "Orvane/tray/status_item.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "Orvane/app_model.h"
#include "Orvane/tests/fleet_events.h"
#include "Orvane/tests/support/model_services.h"
#include "Orvane/theme/key_names.h"
#include "Orvane/tray/status_icon.h"
#include "Orvane/tray/tests/fleet.h"

namespace orvane {
namespace {

using kelvo::AgentPhase;

// A model that is never started: the test feeds its state.
class StatusItemTest : public ::testing::Test, public testing::ModelServices<> {
 protected:
  StatusItemTest() { model = std::make_unique<AppModel>(modelServices()); }

  std::unique_ptr<StatusItem> make() {
    StatusItem::Options options;
    options.now = [] { return testing::kNow; };
    options.stop = [this](const kelvo::AgentID& agent) { stopped.push_back(agent.rawValue); };
    return std::make_unique<StatusItem>(*model, options);
  }

  static QStringList titles(const QMenu& menu) {
    QStringList out;
    for (const QAction* action : menu.actions()) out << (action->isSeparator() ? "---" : action->text());
    return out;
  }
  // Each entry as it shows, submenus inside braces.
  static QStringList entries(const QMenu& menu) {
    QStringList out;
    for (const QAction* action : menu.actions()) {
      if (action->isSeparator()) {
        out << "---";
        continue;
      }
      QString entry = action->text();
      if (!action->isEnabled()) entry += " (off)";
      if (!action->shortcut().isEmpty()) entry += " [" + action->shortcut().toString() + "]";
      if (const QMenu* sub = action->menu()) entry += " {" + entries(*sub).join(" | ") + "}";
      out << entry;
    }
    return out;
  }
  static QAction* find(const QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions())
      if (action->text() == title) return action;
    return nullptr;
  }

  std::unique_ptr<AppModel> model;
  std::vector<std::string> stopped;
};

TEST_F(StatusItemTest, TheMenuFollowsTheStateWhileClosed) {
  auto item = make();
  EXPECT_EQ(titles(item->menu()), (QStringList{"Ask…", "Inbox", "---", "Helper waits for Connect", "---", "Settings…",
                                               "Check for Updates…", "About Orvane", "---", "Quit Orvane"}))
      << "the model is not started, as in the first run before its Connect";
  EXPECT_EQ(item->trayIcon().toolTip(), "Nothing needs you");

  kelvo::FleetState state;
  testing::add(state, testing::agent("w1", "Build <img src=http://x/y.png> & test", AgentPhase::working));
  testing::add(state, testing::agent("q1", "Asks", AgentPhase::needsYou));
  model->replaceState(state);
  EXPECT_EQ(titles(item->menu()), (QStringList{"Ask…", "Inbox (1)", "---", "1 working",
                                               "Build <img src=http://x/y.png> && test", "---", "Settings…",
                                               "Check for Updates…", "About Orvane", "---", "Quit Orvane"}));
  EXPECT_EQ(item->trayIcon().toolTip(), "1 need you");
  EXPECT_EQ(item->trayIcon().icon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
            paintStatusIcon(1, 64));
  EXPECT_EQ(find(item->menu(), "Ask…")->shortcut().toString(), "Alt+Space");
  EXPECT_FALSE(find(item->menu(), "1 working")->isEnabled());
  EXPECT_FALSE(find(item->menu(), "Check for Updates…")->isEnabled());

  // Stop, from the agent's submenu.
  QMenu* agentMenu = find(item->menu(), "Build <img src=http://x/y.png> && test")->menu();
  ASSERT_NE(agentMenu, nullptr);
  ASSERT_EQ(agentMenu->actions().size(), 1);
  agentMenu->actions().first()->trigger();
  EXPECT_EQ(stopped, std::vector<std::string>{"w1"});
}

// Each pushed frame leaves the menu as a full recompute makes it: the items
// are those of the whole state, the menu shows them as one built afresh
// does (and holds no submenu of an entry it dropped), each Stop stops its
// own agent, and the tool tip holds the count. A change while the menu is
// open waits until it opens again.
TEST_F(StatusItemTest, EachEventLeavesTheMenuAsAFullRecomputeMakesIt) {
  auto item = make();
  fleet_testing::Fleet fleet = fleet_testing::startingFleet();
  int64_t seq = 1;
  fleet.state.seq = seq;
  model->replaceState(fleet.state);

  auto check = [&] {
    const kelvo::FleetState& state = model->state();
    StatusMenuContext context;
    context.connected = model->connected();
    context.askShortcut = keyNames(state.settings.hotKey);
    context.now = testing::kNow;
    EXPECT_TRUE(item->items() == statusMenu(state, context));
    const QStringList shown = entries(item->menu());
    EXPECT_EQ(shown, entries(make()->menu()));
    EXPECT_EQ(item->trayIcon().toolTip(), accessibilityValue(needsYouCount(state)));

    std::vector<std::string> working;
    for (const kelvo::Agent* agent : state.sortedAgents())
      if (agent->phase() == AgentPhase::working) working.push_back(agent->id.rawValue);
    stopped.clear();
    for (QAction* action : item->menu().actions())
      if (QMenu* sub = action->menu()) sub->actions().first()->trigger();
    EXPECT_EQ(stopped, working);
    // Entries taken out take their submenus with them, from the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(item->menu().findChildren<QMenu*>(Qt::FindDirectChildrenOnly).size(),
              static_cast<qsizetype>(working.size()));
  };
  auto push = [&](kelvo::ServerFrame frame) {
    if (auto* event = std::get_if<kelvo::FrameEvent>(&frame)) event->_0.seq = ++seq;
    model->apply(std::move(frame));
  };
  check();
  for (const auto& c : fleet_testing::pushedFrames()) {
    SCOPED_TRACE(c.what);
    push(c.frame);
    check();
  }

  SCOPED_TRACE("a snapshot and an event while the menu is open");
  item->menu().popup(QPoint(0, 0));
  ASSERT_TRUE(item->menu().isVisible());
  const QStringList opened = entries(item->menu());
  fleet.state.seq = ++seq;
  model->replaceState(fleet.state);
  push(kelvo::FrameEvent{kelvo::Envelope{0, testing::kNow + 9, kelvo::EventAgentRemoved{kelvo::AgentID("w-a")}}});
  EXPECT_EQ(entries(item->menu()), opened);
  // Closing leaves it alone: Qt runs the entry picked after the menu has
  // hidden. It is rebuilt when it opens again.
  item->menu().hide();
  EXPECT_EQ(entries(item->menu()), opened);
  item->menu().popup(QPoint(0, 0));
  check();
  item->menu().hide();
  push(kelvo::FrameEvent{kelvo::Envelope{0, testing::kNow + 9, kelvo::EventTurnStarted{kelvo::AgentID("r-a"),
                                                                                       kelvo::TurnID("t2")}}});
  check();
}

TEST_F(StatusItemTest, EntriesAskTheShellToAct) {
  auto item = make();
  QSignalSpy ask(item.get(), &StatusItem::askRequested);
  QSignalSpy inbox(item.get(), &StatusItem::inboxRequested);
  QSignalSpy settings(item.get(), &StatusItem::settingsRequested);
  QSignalSpy about(item.get(), &StatusItem::aboutRequested);
  QSignalSpy quit(item.get(), &StatusItem::quitRequested);
  find(item->menu(), "Ask…")->trigger();
  find(item->menu(), "Inbox")->trigger();
  find(item->menu(), "Settings…")->trigger();
  find(item->menu(), "About Orvane")->trigger();
  find(item->menu(), "Quit Orvane")->trigger();
  EXPECT_EQ(ask.count(), 1);
  EXPECT_EQ(inbox.count(), 1);
  EXPECT_EQ(settings.count(), 1);
  EXPECT_EQ(about.count(), 1);
  EXPECT_EQ(quit.count(), 1);
}

TEST_F(StatusItemTest, AChangedHotKeyShowsInTheAskEntry) {
  auto item = make();
  kelvo::FleetState state;
  state.settings.hotKey = kelvo::HotKey{49, 0x1800, "⌃⌥Space"};
  model->replaceState(state);
  EXPECT_EQ(find(item->menu(), "Ask…")->shortcut().toString(), "Ctrl+Alt+Space");
}

}  // namespace
}  // namespace orvane
