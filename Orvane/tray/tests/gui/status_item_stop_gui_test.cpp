// The tray's Stop with the real kelvod (started as the model's child from
// beside this binary) and a stand-in `claude` that keeps working until it is
// ended: each working agent's Stop entry is triggered as the user's click
// triggers it, so the status item's own stop goes through the model. Stop is
// the one entry of the menu that sends a request; the others only ask the
// app to show a window or to quit.
#include <signal.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "Orvane/app_model.h"
#include "Orvane/inbox/inbox_format.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tray/status_item.h"
#include "testing/component.h"

namespace orvane {
namespace {

using namespace kelvo;
namespace fs = std::filesystem;
using orvane::testing::processEnded;
using orvane::testing::waitUntil;

// A `claude` that reports a signed-in plan, starts its turn, writes its
// process id beside itself (named after the prompt's first word) and works
// on until it is ended.
void writeWorkingClaude(const fs::path& bin) {
  const std::string init = kelvo::testing::sourcePath("testing/fixtures/claude-turn-bash-denied.jsonl");
  fs::create_directories(bin);
  const fs::path file = bin / "claude";
  std::ofstream(file) << "#!/bin/sh\n"
                         "case \"$1\" in\n"
                         "  --version) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                         "  auth) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"subscriptionType\":\"max\"}';"
                         " exit 0;;\n"
                         "esac\n"
                         "head -n 1 '"
                      << init
                      << "'\n"
                         "echo $$ > '"
                      << (bin / "pids").string()
                      << "/'$(date +%s%N)\n"
                         "exec sleep 600\n";
  fs::permissions(file, fs::perms::owner_all);
  fs::create_directories(bin / "pids");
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

  fs::path bin = dir / "home/.local/bin";
  std::unique_ptr<AppModel> model;
};

TEST_F(TrayStopWithRealDaemon, StopInTheMenuEndsEachWorkingAgentAndTheAppRunsOn) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  ASSERT_TRUE(orvane::testing::startConnected(*model, 60000)) << "no daemon came up";
  const Reply hello = orvane::testing::requestThrough(*model, RequestHello{"test", "1"});
  ASSERT_TRUE(std::holds_alternative<ReplyHello>(hello)) << caseName(hello);
  const pid_t daemon = std::get<ReplyHello>(hello)._0.pid;

  // Three agents at work, so a stop that frees memory twice is not left to
  // the heap's luck.
  const std::vector<std::string> titles = {"refactor the parser", "update the changelog", "rename the fixtures"};
  for (const std::string& text : titles) {
    Ask ask;
    ask.text = text;
    const Reply asked = orvane::testing::requestThrough(*model, RequestAsk{ask});
    ASSERT_TRUE(std::holds_alternative<ReplyAsked>(asked)) << caseName(asked);
  }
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
    ASSERT_TRUE(waitUntil(
        [&] {
          const Agent& agent = model->state().agents.at(id);
          return !agent.running && !agent.turns.empty() && agent.turns.back().outcome.has_value();
        },
        30000))
        << title << " did not stop";
    const std::string card = inbox::status(*model->state().agents.at(id).turns.back().outcome);
    EXPECT_EQ(card.rfind("Stopped", 0), 0u) << card;
  }

  for (pid_t tool : tools)
    EXPECT_TRUE(waitUntil([&] { return processEnded(tool); }, 10000)) << "tool " << tool << " runs on";
  EXPECT_EQ(model->state().count(AgentPhase::working), 0);
  // The app and its daemon run on: the same daemon answers.
  EXPECT_TRUE(model->connected());
  const Reply again = orvane::testing::requestThrough(*model, RequestHello{"test", "1"});
  ASSERT_TRUE(std::holds_alternative<ReplyHello>(again)) << caseName(again);
  EXPECT_EQ(std::get<ReplyHello>(again)._0.pid, daemon);
  EXPECT_FALSE(processEnded(daemon));
}

}  // namespace
}  // namespace orvane
