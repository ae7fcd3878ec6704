// The tray glue without a tray: the menu it builds from the model's state,
// kept current while closed, its actions, the tool tip and the icon.
#include "Orvane/tray/status_item.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "Orvane/tests/support/model_services.h"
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
  EXPECT_EQ(titles(item->menu()), (QStringList{"Ask…", "Inbox", "---", "Helper starting", "---", "Settings…",
                                               "Check for Updates…", "---", "Quit Orvane"}));
  EXPECT_EQ(item->trayIcon().toolTip(), "Nothing needs you");

  kelvo::FleetState state;
  testing::add(state, testing::agent("w1", "Build <img src=http://x/y.png> & test", AgentPhase::working));
  testing::add(state, testing::agent("q1", "Asks", AgentPhase::needsYou));
  model->replaceState(state);
  EXPECT_EQ(titles(item->menu()), (QStringList{"Ask…", "Inbox (1)", "---", "1 working",
                                               "Build <img src=http://x/y.png> && test", "---", "Settings…",
                                               "Check for Updates…", "---", "Quit Orvane"}));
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

TEST_F(StatusItemTest, EntriesAskTheShellToAct) {
  auto item = make();
  QSignalSpy ask(item.get(), &StatusItem::askRequested);
  QSignalSpy inbox(item.get(), &StatusItem::inboxRequested);
  QSignalSpy settings(item.get(), &StatusItem::settingsRequested);
  QSignalSpy quit(item.get(), &StatusItem::quitRequested);
  find(item->menu(), "Ask…")->trigger();
  find(item->menu(), "Inbox")->trigger();
  find(item->menu(), "Settings…")->trigger();
  find(item->menu(), "Quit Orvane")->trigger();
  EXPECT_EQ(ask.count(), 1);
  EXPECT_EQ(inbox.count(), 1);
  EXPECT_EQ(settings.count(), 1);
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
