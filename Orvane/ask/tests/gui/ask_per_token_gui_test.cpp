// A user whose only agent bills per token (Claude Code signed out, its
// Anthropic key saved in the app) sends a task from the panel: nothing runs
// unpicked, so the receipt offers Tab; Tab picks Claude on the key, the
// receipt says the pick bills per token, and Return sends it pinned. The real
// kelvod (the model's own child), a Secret Service of the test's own on the
// session's bus, a stand-in `claude`, and the panel on the real X server.
#include <QProcess>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Orvane/app_model.h"
#include "Orvane/ask/ask_controller.h"
#include "Orvane/ask/ask_panel_controller.h"
#include "Orvane/ask/tests/gui/shown_panel.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/theme/theme.h"
#include "testing/component.h"
#include "testing/keyring_daemon.h"

namespace orvane {
namespace {

using namespace kelvo;
namespace fs = std::filesystem;
using orvane::testing::waitUntil;
using orvane::testing::xdotool;

constexpr const char* kKey = "sk-ant-panel-test";

// A signed-out `claude` that writes down the key it was started with, then
// plays a recorded turn.
void writeSignedOutClaude(const fs::path& bin, const fs::path& keySeen) {
  const std::string turn = kelvo::testing::sourcePath("testing/fixtures/claude-turn-bash-denied.jsonl");
  fs::create_directories(bin);
  const fs::path file = bin / "claude";
  std::ofstream(file) << "#!/bin/sh\n"
                         "case \"$1\" in\n"
                         "  --version) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                         "  auth) echo '{\"loggedIn\":false}'; exit 0;;\n"
                         "esac\n"
                         "cat > /dev/null\n"
                         "printf '%s' \"$ANTHROPIC_API_KEY\" > '"
                      << keySeen.string() << "'\ncat '" << turn << "'\n";
  fs::permissions(file, fs::perms::owner_all);
}

class AskPerToken : public ::testing::Test, public orvane::testing::RealDaemonServices {
 protected:
  Theme theme;
  std::unique_ptr<kelvo::testing::KeyringDaemon> keyring;
  std::unique_ptr<AppModel> model;
};

TEST_F(AskPerToken, TabPicksAPerTokenAgentAndReturnSendsThePick) {
  ORVANE_REQUIRE_X_KEYS();
  // Started before the daemon, whose environment names the same bus.
  keyring = std::make_unique<kelvo::testing::KeyringDaemon>();
  KELVO_REQUIRE_COMPONENT("gnome-keyring-daemon", keyring->started(), "scripts/setup.sh installs gnome-keyring");
  const fs::path keySeen = dir / "key-seen";
  writeSignedOutClaude(dir / "home/.local/bin", keySeen);
  model = std::make_unique<AppModel>(launcherServices());
  ASSERT_TRUE(orvane::testing::startConnected(*model, 60000)) << "no daemon came up";
  // Saved as the settings window saves it; the keyring may still be coming up.
  Reply saved;
  ASSERT_TRUE(waitUntil(
      [&] {
        saved = orvane::testing::requestThrough(*model, RequestSetAPIKey{Provider::anthropic, kKey});
        return std::holds_alternative<ReplyOk>(saved);
      },
      20000));

  orvane::testing::ShownPanel shown(*model, clock, theme);
  AskPanelController& panel = shown.panel;
  const QSignalSpy& closed = shown.closed;
  ASSERT_TRUE(orvane::testing::keyboardOn("Ask"));
  AskController& ask = *panel.controller();

  xdotool({"type", "--delay", "20", "list the files"});
  ASSERT_TRUE(waitUntil([&] { return ask.receiptCase() == 3 && ask.planFor() == "list the files"; }, 30000))
      << ask.receiptNote().toStdString();
  EXPECT_EQ(ask.receiptNote(), "Every agent here bills per token. Pick one before you send to pay for it.");
  EXPECT_TRUE(ask.showTabHint());

  xdotool({"key", "Tab"});
  ASSERT_TRUE(waitUntil([&] { return ask.pick() == 1; }, 5000));
  EXPECT_EQ(ask.receiptCase(), 2);
  EXPECT_TRUE(ask.receiptTitle().startsWith("Claude")) << ask.receiptTitle().toStdString();
  EXPECT_EQ(ask.receiptBilling(), "Anthropic API key");
  EXPECT_EQ(ask.receiptNote(), "You picked this. It bills per token.");
  // Shift+Tab goes round the other way: off the pick, and Tab back onto it.
  xdotool({"key", "shift+Tab"});
  ASSERT_TRUE(waitUntil([&] { return ask.pick() == 0; }, 5000)) << "Shift+Tab left the pick";
  xdotool({"key", "Tab"});
  ASSERT_TRUE(waitUntil([&] { return ask.pick() == 1; }, 5000)) << ask.receiptNote().toStdString();
  const Candidate pinned = *ask.pinned();

  xdotool({"key", "Return"});
  ASSERT_TRUE(waitUntil([&] { return closed.count() == 1; }, 30000)) << ask.information().toStdString();
  ASSERT_EQ(model->state().agents.size(), 1u);
  const AgentID agent = model->state().agents.begin()->first;
  EXPECT_EQ(model->state().agents.at(agent).candidate, pinned);
  ASSERT_TRUE(waitUntil(
      [&] {
        const Agent& a = model->state().agents.at(agent);
        return !a.running && !a.turns.empty() && a.turns.back().outcome.has_value();
      },
      60000));
  // The tool ran on the saved key.
  std::ifstream in(keySeen);
  const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(key, kKey);
}

}  // namespace
}  // namespace orvane
