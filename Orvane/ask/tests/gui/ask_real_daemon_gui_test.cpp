// The whole road of one ask with the real kelvod (started in child mode by
// the model's own launcher from beside this binary), a stand-in `claude`
// that plays a recorded turn, and the panel on a real X server: toggle,
// type, Return, and the agent's turn runs while the panel hands off and
// closes.
#include <signal.h>
#include <stdlib.h>

#include <QProcess>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "KelvoCore/environment.h"
#include "Orvane/ask/ask_panel.h"
#include "Orvane/ask/tests/ask_fixture.h"
#include "Orvane/daemon_launcher.h"
#include "Orvane/theme/theme.h"
#include "testing/component.h"
#include "testing/temp_dir.h"
#include "testing/scoped_env.h"

namespace orvane {
namespace {

using namespace kelvo;
namespace fs = std::filesystem;
using orvane::testing::waitUntil;

using kelvo::testing::ScopedEnv;

QString xdotool(const QStringList& args) {
  QProcess p;
  p.start("xdotool", args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

void writeStandInClaude(const fs::path& bin) {
  fs::create_directories(bin);
  const fs::path file = bin / "claude";
  std::ofstream(file) << "#!/bin/sh\n"
                         "case \"$1\" in\n"
                         "  --version) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                         "  auth) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"subscriptionType\":\"max\"}';"
                         " exit 0;;\n"
                         "esac\n"
                         "cat > /dev/null\n"
                         "cat '"
                      << kelvo::testing::sourcePath("testing/fixtures/claude-turn-bash-denied.jsonl") << "'\n";
  fs::permissions(file, fs::perms::owner_all);
}

class AskWithRealDaemon : public ::testing::Test {
 protected:
  AskWithRealDaemon()
      : kelvoHome_("KELVO_HOME", (dir_ / "data").string()),
        home_("HOME", (dir_ / "home").string()),
        shell_("SHELL", "/bin/sh") {
    writeStandInClaude(dir_ / "home/.local/bin");
    AppModel::Services services;
    services.engine = &engine_;
    services.clock = &clock_;
    services.announcer = &announcer_;
    services.defaults = &defaults_;
    services.makeSupervision = [this] { return std::make_unique<DaemonLauncher>(engine_); };
    services.paths = Paths::current(processEnvironment());
    model_ = std::make_unique<AppModel>(std::move(services));
  }

  kelvo::testing::TempDir dir_;
  ScopedEnv kelvoHome_, home_, shell_;
  Engine engine_;
  QtClock clock_;
  Theme theme_;
  orvane::testing::SilentAnnouncer announcer_;
  UserDefaults defaults_{QString::fromStdString((dir_ / "Orvane.conf").string())};
  std::unique_ptr<AppModel> model_;
};

TEST_F(AskWithRealDaemon, ReturnInThePanelMakesAnAgentWhoseTurnRunsAndThePanelCloses) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  KELVO_REQUIRE_COMPONENT("xdotool", QProcess::execute("xdotool", {"version"}) == 0, "scripts/setup.sh installs it");
  model_->start();
  ASSERT_TRUE(waitUntil([&] { return model_->connected(); }, 60000)) << "no daemon came up";

  AskPanel::Options options;
  options.view = QUrl::fromLocalFile(QStringLiteral(ORVANE_QML_DIR "/AskView.qml"));
  options.theme = &theme_;
  AskPanel panel(*model_, clock_, std::move(options));
  QSignalSpy closed(&panel, &AskPanel::closed);
  panel.toggle();
  ASSERT_TRUE(waitUntil([&] { return xdotool({"getwindowfocus", "getwindowname"}) == "Ask"; }, 5000));

  xdotool({"type", "--delay", "20", "list the files"});
  // The preview shows the router's choice before the send.
  ASSERT_TRUE(waitUntil([&] { return panel.controller()->receiptCase() == 2; }, 30000))
      << panel.controller()->receiptNote().toStdString();
  xdotool({"key", "Return"});

  ASSERT_TRUE(waitUntil([&] { return closed.count() == 1; }, 30000)) << panel.controller()->information().toStdString();
  EXPECT_FALSE(panel.isVisible());
  ASSERT_EQ(model_->state().agents.size(), 1u);
  const AgentID agent = model_->state().agents.begin()->first;
  ASSERT_TRUE(waitUntil(
      [&] {
        const Agent& a = model_->state().agents.at(agent);
        return !a.running && !a.turns.empty() && a.turns.back().outcome.has_value();
      },
      60000));
  EXPECT_EQ(model_->state().agents.at(agent).turns.size(), 1u);
}

}  // namespace
}  // namespace orvane
