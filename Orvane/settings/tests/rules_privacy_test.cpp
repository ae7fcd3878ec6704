// The Rules tab's live reading and save, and the Privacy tab's keys.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "Orvane/settings/privacy_tab.h"
#include "Orvane/settings/rules_tab.h"
#include "Orvane/settings/tests/settings_fixture.h"
#include "router/rule_compiler.h"

namespace orvane::settings {
namespace {

using namespace kelvo;

class RulesTabTest : public SettingsFixture {
 protected:
  RulesTab& rules() {
    open(SettingsController::rules);
    return page<RulesTab>();
  }
};

TEST_F(RulesTabTest, TheReadingListsCompiledRulesThenUnreadLinesCleaned) {
  connect();
  auto& tab = rules();
  EXPECT_TRUE(tab.preview().isEmpty());
  tab.setText("\n  \n# only a comment\n");
  EXPECT_TRUE(tab.preview().isEmpty());
  tab.setText("- make it nice\nUse Codex for tests.\n");
  const QVariantList preview = tab.preview();
  ASSERT_EQ(preview.size(), 2);
  EXPECT_EQ(preview[0].toMap()["source"], "Use Codex for tests.");
  EXPECT_TRUE(preview[0].toMap()["understood"].toBool());
  EXPECT_EQ(preview[0].toMap()["reading"], "When test tasks: prefer Codex");
  EXPECT_EQ(preview[1].toMap()["source"], "make it nice");
  EXPECT_EQ(preview[1].toMap()["reading"], "Not understood. Name an agent, a model, or cheap or strong.");
  drain();
  EXPECT_TRUE(seen<RequestCompileRules>().empty()) << "the reading is local";
}

// The unread lines are said once typing pauses, and only when they differ
// from those last said or loaded; a tab that goes away says nothing more.
TEST_F(RulesTabTest, UnreadLinesAreSaidOncePerChangeWhenTypingPauses) {
  Settings s;
  s.rulesText = "make it nice\n";
  connect(s);
  auto& tab = rules();
  const Duration pause = seconds(RulesTab::readingPauseSeconds);
  const QString hint = QStringLiteral(". Name an agent, a model, or cheap or strong.");
  struct Step {
    const char* text;
    Duration after;
    std::vector<QString> said;  // from this step
  };
  const Step steps[] = {
      {"make it nice\nUse Codex for tests.\n", pause, {}},  // the loaded line: not said again
      {"make it nice\nUse Codex for tests.\nb", pause / 2, {}},
      {"make it nice\nUse Codex for tests.\nbe", pause / 2, {}},  // each key starts the pause anew
      {"make it nice\nUse Codex for tests.\nbe kind",
       pause,
       {QString::fromUtf8("Not understood: \u201Cmake it nice\u201D, \u201Cbe kind\u201D") + hint}},
      {"make it nice\nUse Codex for tests.\nbe kind\n", pause, {}},  // the same lines
      {"Use Codex for tests.\n", pause, {"Every line understood."}},
      {"Use Codex for tests.\nx", pause, {QString::fromUtf8("Not understood: \u201Cx\u201D") + hint}},
  };
  for (const Step& step : steps) {
    announcer.said.clear();
    tab.setText(QString::fromUtf8(step.text));
    clock.advance(step.after);
    EXPECT_EQ(announcer.said, step.said) << step.text;
  }

  announcer.said.clear();
  tab.setText("y");
  controller->setTab(SettingsController::general);
  drain();  // the old tab is deleted
  clock.advance(pause);
  EXPECT_TRUE(announcer.said.empty());
}

TEST_F(RulesTabTest, SaveIsForAChangedTextAndSendsOnlyTheText) {
  Settings s;
  s.rulesText = "Use Codex for tests.";
  s.rules = RuleCompiler::compile(s.rulesText).rules;
  connect(s);
  auto& tab = rules();
  EXPECT_EQ(tab.text(), "Use Codex for tests.");
  EXPECT_FALSE(tab.canSave());
  tab.setText("Use Codex for tests. ");
  EXPECT_TRUE(tab.canSave());

  tab.chooseStrategy(0);
  auto sent = seen<RequestSettings>(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]._0.rulesText, "Use Codex for tests.") << "a strategy pick leaves the unsaved text out";
  EXPECT_EQ(sent[0]._0.strategy, Strategy::thrifty);
  confirm(sent[0]._0);

  tab.setText("Never Cursor for docs.");
  tab.save();
  sent = seen<RequestSettings>(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]._0.rulesText, "Never Cursor for docs.");
  EXPECT_TRUE(sent[1]._0.rules.empty()) << "the daemon compiles; the preview's rules are never sent";
  EXPECT_TRUE(tab.canSave()) << "until the event brings the text back";

  // An edit of another field before that event is built on the saved
  // record: it must not carry the old text's rules under the new text,
  // which the daemon would keep as they are.
  tab.chooseStrategy(2);
  sent = seen<RequestSettings>(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]._0.rulesText, "Never Cursor for docs.");
  EXPECT_TRUE(sent[2]._0.rules.empty());

  Settings stored = sent[2]._0;
  stored.rules = RuleCompiler::compile(stored.rulesText).rules;
  confirm(stored);
  EXPECT_FALSE(tab.canSave());
  EXPECT_EQ(tab.strategy(), 2);
}

class PrivacyTabTest : public SettingsFixture {
 protected:
  PrivacyTab& privacy() {
    open(SettingsController::privacy);
    return page<PrivacyTab>();
  }
  void answerKeys(std::optional<Reply> reply) {
    daemon->setAnswer([reply](const Request&) { return reply; });
  }
};

TEST_F(PrivacyTabTest, ThresholdsProvidersAndTheSavedNote) {
  Settings s;
  s.apiKeyProviders = {Provider::ollama, Provider::openai, Provider::anthropic};
  connect(s);
  auto& tab = privacy();
  EXPECT_EQ(PrivacyTab::thresholdLabels(), (QStringList{"80%", "90%", "95%", "100%"}));
  EXPECT_EQ(tab.threshold(), 2);
  EXPECT_EQ(PrivacyTab::providerNames(), (QStringList{"Anthropic", "OpenAI", "Google", "xAI", "OpenRouter"}));
  EXPECT_EQ(tab.result(), "Saved: Anthropic, OpenAI.");
  EXPECT_TRUE(tab.canRemove());
  tab.setProvider(2);
  EXPECT_FALSE(tab.canRemove());
  EXPECT_EQ(tab.keyLabel(), "Google API key");

  Settings odd;
  odd.planCapThreshold = 0.85;
  connect(odd);
  EXPECT_EQ(privacy().threshold(), -1);
  EXPECT_EQ(privacy().result(), "");
}

// Blanks and line breaks alike: a field of nothing else never sends, since
// the daemon takes an empty key as the removal of the stored one.
TEST_F(PrivacyTabTest, SaveWantsAKeyOtherThanBlanksAndLineBreaks) {
  connect();
  auto& tab = privacy();
  for (const char* blank : {"", "  \t", "\n", " \r\n \n"}) {
    tab.setKey(blank);
    EXPECT_FALSE(tab.canSave()) << blank;
    tab.saveKey();
  }
  drain();
  EXPECT_TRUE(seen<RequestSetAPIKey>().empty());
  tab.setKey("\n x \n");
  EXPECT_TRUE(tab.canSave());
}

TEST_F(PrivacyTabTest, SaveSendsTheKeyTrimmedForgetsItOnceSavedAndRemoveSendsNone) {
  connect();
  answerKeys(ReplyOk{});
  auto& tab = privacy();
  tab.setProvider(1);
  tab.setKey("  sk-test-1\n");
  tab.saveKey();
  EXPECT_EQ(tab.key(), "  sk-test-1\n") << "kept until the keyring has it";
  ASSERT_TRUE(waitUntil([&] { return tab.result() == "Saved to the keyring."; }));
  EXPECT_TRUE(tab.key().isEmpty());
  EXPECT_FALSE(tab.canSave());
  auto sent = seen<RequestSetAPIKey>(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (RequestSetAPIKey{Provider::openai, "sk-test-1"}));

  tab.removeKey();
  ASSERT_TRUE(waitUntil([&] { return tab.result() == "Removed."; }));
  sent = seen<RequestSetAPIKey>(2);
  EXPECT_EQ(sent[1], (RequestSetAPIKey{Provider::openai, std::nullopt}));
}

// A refused key stays in the field, and Save tries it again; a key typed
// while a save is out is not the one saved, and stays too.
TEST_F(PrivacyTabTest, ARefusedKeyShowsTheSentenceAndStaysForAnotherTry) {
  connect();
  answerKeys(ReplyError{"The keyring did not save the key."});
  auto& tab = privacy();
  tab.setKey("sk-test-2");
  tab.saveKey();
  ASSERT_TRUE(waitUntil([&] { return tab.result() == "The keyring did not save the key."; }));
  EXPECT_EQ(tab.key(), "sk-test-2");
  EXPECT_TRUE(tab.canSave());

  answerKeys(ReplyOk{});
  QSignalSpy forgotten(&tab, &PrivacyTab::keyForgotten);
  tab.saveKey();
  ASSERT_TRUE(waitUntil([&] { return tab.result() == "Saved to the keyring."; }));
  EXPECT_TRUE(tab.key().isEmpty());
  EXPECT_EQ(forgotten.count(), 1);
  auto sent = seen<RequestSetAPIKey>(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (RequestSetAPIKey{Provider::anthropic, "sk-test-2"}));

  tab.setKey("sk-test-3");
  tab.saveKey();
  tab.setKey("sk-test-4");
  ASSERT_TRUE(waitUntil([&] { return seen<RequestSetAPIKey>(3).size() == 3u; }));
  drain();
  EXPECT_EQ(tab.key(), "sk-test-4") << "typed after the Save";
  EXPECT_EQ(forgotten.count(), 1);
}

}  // namespace
}  // namespace orvane::settings
