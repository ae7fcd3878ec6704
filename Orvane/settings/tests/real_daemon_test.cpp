// The tabs against the real kelvod, started in child mode by the model's own
// launcher from beside this binary, in a private data root.

#include <gtest/gtest.h>

#include "Orvane/settings/general_tab.h"
#include "Orvane/settings/rules_tab.h"
#include "Orvane/settings/servers_tab.h"
#include "Orvane/settings/tests/real_daemon.h"
#include "router/rule_compiler.h"

namespace orvane::settings {
namespace {

using namespace kelvo;

TEST_F(RealDaemon, ASavedSettingComesBackAsTheDaemonsEvent) {
  start();
  auto& general = open<GeneralTab>(SettingsController::general);
  const int64_t before = model->state().seq;
  general.stepUndo(1);
  ASSERT_TRUE(waitUntil([&] { return general.undoText() == "3 s"; }, 60000));
  EXPECT_GT(model->state().seq, before);
  general.chooseShortcut(3);
  ASSERT_TRUE(waitUntil([&] { return general.shortcut() == 3; }, 60000));
  EXPECT_EQ(model->state().settings.undoSeconds, 3) << "the second edit kept the first";
}

// Saving the rules and picking a strategy at once: the daemon must store
// the new text's compiled rules, not the old text's carried by the second
// record.
TEST_F(RealDaemon, RulesAreSavedAsTextAndReadBackCompiled) {
  start();
  auto& rules = open<RulesTab>(SettingsController::rules);
  rules.setText("Use Codex for tests.");
  rules.save();
  ASSERT_TRUE(waitUntil([&] { return !rules.canSave(); }, 60000));
  ASSERT_FALSE(model->state().settings.rules.empty());
  // A model that starts from the stored, compiled rules, as after a restart.
  start();
  auto& again = open<RulesTab>(SettingsController::rules);
  again.setText("Never Cursor for docs.\nmake it nice");
  again.save();
  again.chooseStrategy(2);
  ASSERT_TRUE(waitUntil(
      [&] { return !again.canSave() && model->state().settings.strategy == Strategy::best; }, 60000));
  const auto& stored = model->state().settings;
  EXPECT_EQ(stored.rulesText, "Never Cursor for docs.\nmake it nice");
  EXPECT_EQ(stored.rules, RuleCompiler::compile(stored.rulesText).rules);
  ASSERT_EQ(stored.rules.size(), 1u);
  EXPECT_EQ(RuleCompiler::describe(stored.rules[0]), "When docs tasks: never Cursor");
}

// ssh to this computer's loopback address: refused where no ssh server
// listens, and for want of a key (batch mode) where one does; no other
// machine is ever asked.
TEST_F(RealDaemon, AServerThatCannotBeReachedIsNotAddedAndItsSentenceShows) {
  start();
  auto& servers = open<ServersTab>(SettingsController::servers);
  servers.setHost("127.0.0.1");
  servers.add();
  ASSERT_TRUE(waitUntil([&] { return !servers.busy(); }, 60000));
  const std::string message = servers.message().toStdString();
  EXPECT_TRUE(message.starts_with("127.0.0.1: ")) << message;
  EXPECT_GT(message.size(), std::string("127.0.0.1: ").size()) << message;
  EXPECT_TRUE(model->state().settings.servers.empty());
}

}  // namespace
}  // namespace orvane::settings
