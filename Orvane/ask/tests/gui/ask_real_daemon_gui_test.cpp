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

#include <gtest/gtest.h>

#include "Orvane/app_model.h"
#include "Orvane/ask/ask_panel_controller.h"
#include "Orvane/ask/tests/gui/shown_panel.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/theme/theme.h"
#include "testing/component.h"

namespace orvane {
namespace {

using namespace kelvo;
namespace fs = std::filesystem;
using orvane::testing::waitUntil;
using orvane::testing::xdotool;

class AskWithRealDaemon : public ::testing::Test, public orvane::testing::RealDaemonServices {
 protected:
  AskWithRealDaemon() {
    orvane::testing::writeStandInClaude(dir / "home/.local/bin");
    model = std::make_unique<AppModel>(launcherServices());
  }

  Theme theme;
  std::unique_ptr<AppModel> model;
};

TEST_F(AskWithRealDaemon, ReturnInThePanelMakesAnAgentWhoseTurnRunsAndThePanelCloses) {
  ORVANE_REQUIRE_X_KEYS();
  ASSERT_TRUE(orvane::testing::startConnected(*model, 60000)) << "no daemon came up";

  orvane::testing::ShownPanel shown(*model, clock, theme);
  AskPanelController& panel = shown.panel;
  const QSignalSpy& closed = shown.closed;
  ASSERT_TRUE(orvane::testing::keyboardOn("Ask"));

  xdotool({"type", "--delay", "20", "list the files"});
  // The preview shows the router's choice before the send.
  ASSERT_TRUE(waitUntil([&] { return panel.controller()->receiptCase() == 2; }, 30000))
      << panel.controller()->receiptNote().toStdString();
  xdotool({"key", "Return"});

  ASSERT_TRUE(waitUntil([&] { return closed.count() == 1; }, 30000)) << panel.controller()->information().toStdString();
  EXPECT_FALSE(panel.isVisible());
  ASSERT_EQ(model->state().agents.size(), 1u);
  const AgentID agent = model->state().agents.begin()->first;
  ASSERT_TRUE(waitUntil(
      [&] {
        const Agent& a = model->state().agents.at(agent);
        return !a.running && !a.turns.empty() && a.turns.back().outcome.has_value();
      },
      60000));
  EXPECT_EQ(model->state().agents.at(agent).turns.size(), 1u);
}

}  // namespace
}  // namespace orvane
