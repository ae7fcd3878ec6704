// The tray's menu with the real kelvod (started as the model's child from
// beside this binary) and a stand-in `claude` that keeps working until it is
// ended, or, for a task that names a gate, asks its question once the test
// opens that gate.
//  - Each working agent's Stop entry, triggered as the user's click
//    triggers it, goes through the model and ends that agent.
//  - The real menu, opened from the tray host by a click on the icon, with
//    the fleet changing while it is open (a task starts, an agent asks):
//    each kind of entry picked by keys and by the mouse runs once, and the
//    app and its daemon run on.
#include <signal.h>

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "Orvane/app_model.h"
#include "Orvane/inbox/inbox_format.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/tray/status_item.h"
#include "Orvane/tray/tests/gui/docked.h"
#include "testing/component.h"

namespace orvane {
namespace {

using namespace kelvo;
namespace fs = std::filesystem;
using orvane::testing::processEnded;
using orvane::testing::waitUntil;

// A `claude` that reports a signed-in plan, starts its turn and writes its
// process id beside itself, in a file named after the task's "job-N" word
// (else the time). A task that says "asks" waits until the file of its job
// appears in `gates`, then ends its turn with a question; any other works on
// until it is ended.
void writeWorkingClaude(const fs::path& bin) {
  const std::string turn = kelvo::testing::sourcePath("testing/fixtures/claude-turn-hello.jsonl");
  const std::string pids = (bin / "pids").string(), gates = (bin / "gates").string();
  orvane::testing::writeClaude(
      bin,
      "prompt=$(cat)\n"
      "job=$(printf '%s' \"$prompt\" | grep -o 'job-[0-9]*' | head -n 1)\n"
      "head -n 1 '" +
          turn +
          "'\n"
          "echo $$ > '" +
          pids +
          "/'${job:-$(date +%s%N)}\n"
          "case \"$prompt\" in *asks*) ;; *) exec sleep 600;; esac\n"
          "while [ ! -e '" +
          gates +
          "/'\"$job\" ]; do sleep 0.05; done\n"
          "sed -n '2,${s/Hello\\. You said: Say hello\\./Shall I also update the changelog?/g;p;}' '" +
          turn + "'\n");
  fs::create_directories(bin / "pids");
  fs::create_directories(bin / "gates");
}

std::vector<pid_t> toolPIDs(const fs::path& folder) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    pid_t pid = 0;
    if (in >> pid) out.push_back(pid);
  }
  return out;
}

// The Stop entry under the working agent's line, as the menu shows it.
QAction* stopEntry(QMenu& menu, const QString& title) {
  for (QAction* line : menu.actions())
    if (line->menu() && line->text() == title)
      for (QAction* entry : line->menu()->actions())
        if (entry->text() == "Stop") return entry;
  return nullptr;
}

class TrayStopWithRealDaemon : public ::testing::Test, public orvane::testing::RealDaemonServices {
 protected:
  TrayStopWithRealDaemon() {
    writeWorkingClaude(bin);
    model = std::make_unique<AppModel>(launcherServices());
  }

  // Starts the daemon and says its process id (0 when it did not come up).
  pid_t startDaemon() {
    if (!orvane::testing::startConnected(*model, 60000)) return 0;
    const Reply hello = orvane::testing::requestThrough(*model, RequestHello{"test", "1"});
    return std::holds_alternative<ReplyHello>(hello) ? std::get<ReplyHello>(hello)._0.pid : 0;
  }

  // The agent that takes `text` (none when the daemon refused it).
  std::optional<AgentID> ask(const std::string& text) {
    Ask ask;
    ask.text = text;
    const Reply asked = orvane::testing::requestThrough(*model, RequestAsk{ask});
    EXPECT_TRUE(std::holds_alternative<ReplyAsked>(asked)) << caseName(asked);
    if (!std::holds_alternative<ReplyAsked>(asked)) return std::nullopt;
    return std::get<ReplyAsked>(asked).agent;
  }

  bool inPhase(const AgentID& id, AgentPhase phase) const {
    const auto it = model->state().agents.find(id);
    return it != model->state().agents.end() && it->second.phase() == phase;
  }

  // The agent's last turn has ended as stopped.
  void expectStopped(const AgentID& id) {
    ASSERT_TRUE(waitUntil(
        [&] {
          const Agent& agent = model->state().agents.at(id);
          return !agent.running && !agent.turns.empty() && agent.turns.back().outcome.has_value();
        },
        30000))
        << model->state().agents.at(id).title << " did not stop";
    const std::string card = inbox::status(*model->state().agents.at(id).turns.back().outcome);
    EXPECT_EQ(card.rfind("Stopped", 0), 0u) << card;
  }

  // The app and its daemon run on: the same daemon answers.
  void expectDaemonRunsOn(pid_t daemon) {
    EXPECT_TRUE(model->connected());
    const Reply again = orvane::testing::requestThrough(*model, RequestHello{"test", "1"});
    ASSERT_TRUE(std::holds_alternative<ReplyHello>(again)) << caseName(again);
    EXPECT_EQ(std::get<ReplyHello>(again)._0.pid, daemon);
    EXPECT_FALSE(processEnded(daemon));
  }

  fs::path bin = dir / "home/.local/bin";
  std::unique_ptr<AppModel> model;
};

TEST_F(TrayStopWithRealDaemon, StopInTheMenuEndsEachWorkingAgentAndTheAppRunsOn) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  const pid_t daemon = startDaemon();
  ASSERT_NE(daemon, 0) << "no daemon came up";

  // Three agents at work, so a stop that frees memory twice is not left to
  // the heap's luck.
  const std::vector<std::string> titles = {"refactor the parser", "update the changelog", "rename the fixtures"};
  for (const std::string& text : titles) ASSERT_TRUE(ask(text));
  ASSERT_TRUE(waitUntil(
      [&] { return model->state().count(AgentPhase::working) == 3 && toolPIDs(bin / "pids").size() == titles.size(); },
      60000))
      << "the agents did not start working";
  const std::vector<pid_t> tools = toolPIDs(bin / "pids");

  StatusItem item(*model);
  std::map<std::string, AgentID> byTitle;
  for (const auto& [id, agent] : model->state().agents) byTitle.emplace(agent.title, id);
  for (const auto& [title, id] : byTitle) {
    QAction* stop = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (stop = stopEntry(item.menu(), QString::fromStdString(title))) != nullptr; }, 10000))
        << "no Stop entry for " << title;
    stop->trigger();
    expectStopped(id);
  }

  for (pid_t tool : tools)
    EXPECT_TRUE(waitUntil([&] { return processEnded(tool); }, 10000)) << "tool " << tool << " runs on";
  EXPECT_EQ(model->state().count(AgentPhase::working), 0);
  expectDaemonRunsOn(daemon);
}

// What the open menu shows, separators as "---".
QStringList shownTitles(const QMenu& menu) {
  QStringList out;
  for (const QAction* action : menu.actions()) out << (action->isSeparator() ? "---" : action->text());
  return out;
}

QStringList itemTitles(const std::vector<MenuItem>& items) {
  QStringList out;
  for (const MenuItem& item : items) out << (item.kind == MenuItem::Kind::separator ? "---" : item.title);
  return out;
}

QAction* entryTitled(const QMenu& menu, const QString& start) {
  for (QAction* action : menu.actions())
    if (action->text().startsWith(start)) return action;
  return nullptr;
}

using orvane::testing::xdotool;

QPoint centreOf(const QMenu& menu, QAction* action) { return menu.mapToGlobal(menu.actionGeometry(action).center()); }

void click(QPoint at) { xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}); }

// Moves the highlight with the arrow keys onto `action`, as a user does.
bool highlight(QMenu& menu, QAction* action) {
  for (int press = 0; press < 30 && menu.activeAction() != action; ++press) {
    QAction* before = menu.activeAction();
    xdotool({"key", "Down"});
    waitUntil([&] { return menu.activeAction() != before; }, 2000);
  }
  return menu.activeAction() == action;
}

enum class Pick { keys, mouse };
enum class Change { taskStarts, agentAsks };

// The user opens the tray menu while an agent works; the fleet changes while
// it is open (another task starts, or an agent asks its question); then the
// user picks an entry. Qt hides a menu before it runs the entry picked: the
// menu rebuilt then freed the entry (or the submenu) Qt was activating, and
// the app died with its daemon, or the pick did nothing.
TEST_F(TrayStopWithRealDaemon, EveryEntryPickedWhileTheFleetChangedRunsOnceAndTheAppRunsOn) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  KELVO_REQUIRE_COMPONENT("tray host", QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000),
                          "no tray host took the tray; testing/gui_session.sh starts trayer");
  const pid_t daemon = startDaemon();
  ASSERT_NE(daemon, 0) << "no daemon came up";

  StatusItem item(*model);
  const QRect icon = orvane::testing::dockedIcon(item);
  ASSERT_FALSE(icon.isEmpty()) << "the icon never docked";
  const std::map<MenuCommand, std::pair<QString, void (StatusItem::*)()>> signalled = {
      {MenuCommand::ask, {"Ask", &StatusItem::askRequested}},
      {MenuCommand::inbox, {"Inbox", &StatusItem::inboxRequested}},
      {MenuCommand::settings, {"Settings", &StatusItem::settingsRequested}},
      {MenuCommand::about, {"About", &StatusItem::aboutRequested}},
      {MenuCommand::quit, {"Quit", &StatusItem::quitRequested}},
  };
  std::map<MenuCommand, std::unique_ptr<QSignalSpy>> spies;
  for (const auto& [command, entry] : signalled) spies[command] = std::make_unique<QSignalSpy>(&item, entry.second);

  const struct Case {
    MenuCommand entry;
    Pick pick;
    Change change;
  } cases[] = {
      {MenuCommand::stop, Pick::keys, Change::taskStarts},     {MenuCommand::stop, Pick::mouse, Change::agentAsks},
      {MenuCommand::ask, Pick::keys, Change::agentAsks},       {MenuCommand::ask, Pick::mouse, Change::taskStarts},
      {MenuCommand::inbox, Pick::keys, Change::agentAsks},     {MenuCommand::inbox, Pick::mouse, Change::agentAsks},
      {MenuCommand::settings, Pick::keys, Change::taskStarts}, {MenuCommand::settings, Pick::mouse, Change::agentAsks},
      {MenuCommand::about, Pick::keys, Change::agentAsks},     {MenuCommand::about, Pick::mouse, Change::taskStarts},
      {MenuCommand::quit, Pick::keys, Change::taskStarts},     {MenuCommand::quit, Pick::mouse, Change::agentAsks},
  };
  struct Job {
    AgentID agent;
    int number = 0;
  };
  int jobs = 0;
  auto start = [&](const char* what) {
    const int number = ++jobs;
    const std::optional<AgentID> agent = ask("job-" + std::to_string(number) + " " + what);
    EXPECT_TRUE(agent && waitUntil([&] { return inPhase(*agent, AgentPhase::working); }, 60000))
        << "job-" << number << " did not start";
    return Job{agent.value_or(AgentID("")), number};
  };
  std::map<MenuCommand, int> runs;
  for (const Case& c : cases) {
    const QString name = c.entry == MenuCommand::stop ? QString("Stop") : signalled.at(c.entry).first;
    SCOPED_TRACE(::testing::Message() << name.toStdString() << (c.pick == Pick::keys ? " by keys" : " by mouse")
                                      << (c.change == Change::agentAsks ? ", an agent asked" : ", a task started"));
    // An agent at work (a new one to stop), and one that asks when the test says.
    std::optional<Job> worker;
    if (c.entry == MenuCommand::stop || model->state().count(AgentPhase::working) == 0) worker = start("works");
    std::optional<Job> asker;
    if (c.change == Change::agentAsks) asker = start("asks");

    QMenu& menu = item.menu();
    click(icon.center());
    ASSERT_TRUE(waitUntil([&] { return menu.isVisible(); }, 5000)) << "the menu did not open";
    // It opens as the fleet is now, whatever changed while it was closed.
    EXPECT_EQ(shownTitles(menu), itemTitles(item.items()));
    // Off the menu, so that only the keys move its highlight.
    const QPoint corner = QGuiApplication::primaryScreen()->geometry().bottomLeft() + QPoint(5, -5);
    xdotool({"mousemove", QString::number(corner.x()), QString::number(corner.y())});

    const QStringList opened = shownTitles(menu);
    if (c.change == Change::taskStarts) {
      start("works");
    } else {
      std::ofstream(bin / "gates" / ("job-" + std::to_string(asker->number)));
      ASSERT_TRUE(waitUntil([&] { return inPhase(asker->agent, AgentPhase::needsYou); }, 30000))
          << "the agent did not ask";
    }
    ASSERT_TRUE(menu.isVisible());
    ASSERT_EQ(shownTitles(menu), opened) << "an open menu stays as it was opened";

    if (c.entry == MenuCommand::stop) {
      const QString title = QString::fromStdString(model->state().agents.at(worker->agent).title);
      QAction* line = entryTitled(menu, title);
      ASSERT_TRUE(line && line->menu()) << title.toStdString();
      QMenu& sub = *line->menu();
      if (c.pick == Pick::keys) {
        ASSERT_TRUE(highlight(menu, line));
        xdotool({"key", "Right"});
        ASSERT_TRUE(waitUntil([&] { return sub.isVisible() && sub.activeAction(); }, 5000));
        xdotool({"key", "Return"});
      } else {
        click(centreOf(menu, line));
        ASSERT_TRUE(waitUntil([&] { return sub.isVisible(); }, 5000));
        click(centreOf(sub, sub.actions().first()));
      }
      expectStopped(worker->agent);
      const fs::path pidFile = bin / "pids" / ("job-" + std::to_string(worker->number));
      pid_t tool = 0;
      std::ifstream(pidFile) >> tool;
      EXPECT_TRUE(tool > 0 && waitUntil([&] { return processEnded(tool); }, 10000)) << "the stopped tool runs on";
    } else {
      QAction* entry = entryTitled(menu, name);
      ASSERT_NE(entry, nullptr);
      if (c.pick == Pick::keys) {
        ASSERT_TRUE(highlight(menu, entry));
        xdotool({"key", "Return"});
      } else {
        click(centreOf(menu, entry));
      }
      ++runs[c.entry];
      EXPECT_TRUE(waitUntil([&] { return spies.at(c.entry)->count() == runs[c.entry]; }, 5000))
          << "the entry did nothing";
    }
    EXPECT_TRUE(waitUntil([&] { return !menu.isVisible(); }, 5000));
    QTest::qWait(100);
    for (const auto& [command, spy] : spies) EXPECT_EQ(spy->count(), runs[command]) << "each pick runs once";
    expectDaemonRunsOn(daemon);
  }
}

}  // namespace
}  // namespace orvane
