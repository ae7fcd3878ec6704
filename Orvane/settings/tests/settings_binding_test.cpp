// Every control that edits the daemon's settings: a value equal to the
// mirror's sends nothing, any other sends the whole record and shows only
// once the daemon's event arrives, and quick edits never undo each other.
#include <gtest/gtest.h>

#include "Orvane/settings/general_tab.h"
#include "Orvane/settings/privacy_tab.h"
#include "Orvane/settings/rules_tab.h"
#include "Orvane/settings/tests/settings_fixture.h"
#include "testing/records.h"

namespace orvane::settings {
namespace {

using kelvo::RequestSettings;
using kelvo::Settings;

// One row of the table. The tab and the class that act casts to must agree: for a page of another
// class qobject_cast gives null, and the call would go through a null pointer.
struct Edit {
  const char* name;
  int tab;
  std::function<void(QObject&)> act;
  // The field as the request should carry it; none: nothing is sent.
  std::function<bool(const Settings&)> sent;
};

class SettingsBinding : public SettingsFixture {};

TEST_F(SettingsBinding, EqualValuesSendNothingAndOthersSendTheWholeRecord) {
  // The rows "as stored" rest on the defaults of Settings: shortcut 0, updates on, strategy 1,
  // privacy mode off and threshold 2, which is 95%. A changed default needs its row changed too.
  const std::vector<Edit> edits{
      {"default shortcut", SettingsController::general,
       [](QObject& t) { qobject_cast<GeneralTab*>(&t)->chooseShortcut(0); }, nullptr},
      {"double tap", SettingsController::general, [](QObject& t) { qobject_cast<GeneralTab*>(&t)->chooseShortcut(3); },
       [](const Settings& s) { return s.hotKey == kelvo::HotKey{0xFFFF, 0, "Alt Alt"}; }},
      {"undo up", SettingsController::general, [](QObject& t) { qobject_cast<GeneralTab*>(&t)->stepUndo(1); },
       [](const Settings& s) { return s.undoSeconds == 3; }},
      {"updates as stored", SettingsController::general,
       [](QObject& t) { qobject_cast<GeneralTab*>(&t)->setCheckForUpdates(true); }, nullptr},
      {"updates off", SettingsController::general,
       [](QObject& t) { qobject_cast<GeneralTab*>(&t)->setCheckForUpdates(false); },
       [](const Settings& s) { return !s.checkForUpdates; }},
      {"strategy as stored", SettingsController::rules,
       [](QObject& t) { qobject_cast<RulesTab*>(&t)->chooseStrategy(1); }, nullptr},
      {"strategy best", SettingsController::rules, [](QObject& t) { qobject_cast<RulesTab*>(&t)->chooseStrategy(2); },
       [](const Settings& s) { return s.strategy == kelvo::Strategy::best; }},
      {"privacy as stored", SettingsController::privacy,
       [](QObject& t) { qobject_cast<PrivacyTab*>(&t)->setPrivacyMode(false); }, nullptr},
      {"privacy on", SettingsController::privacy,
       [](QObject& t) { qobject_cast<PrivacyTab*>(&t)->setPrivacyMode(true); },
       [](const Settings& s) { return s.privacyMode; }},
      {"learning off", SettingsController::privacy,
       [](QObject& t) { qobject_cast<PrivacyTab*>(&t)->setLearnedRouting(false); },
       [](const Settings& s) { return !s.learnedRouting; }},
      {"threshold as stored (95%)", SettingsController::privacy,
       [](QObject& t) { qobject_cast<PrivacyTab*>(&t)->chooseThreshold(2); }, nullptr},
      {"threshold 80%", SettingsController::privacy,
       [](QObject& t) { qobject_cast<PrivacyTab*>(&t)->chooseThreshold(0); },
       [](const Settings& s) { return s.planCapThreshold == 0.8; }},
  };
  connect();
  // No event is confirmed inside the loop, so the mirror keeps the defaults for every row, and
  // each value is compared with those and not with the edits of earlier rows.
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    // Requests pile up over the whole loop, so each row counts from where the last one ended.
    const size_t before = seen<RequestSettings>().size();
    e.act(*open(e.tab).page());
    if (!e.sent) {
      // A request sent by mistake gets time to arrive before the count is taken.
      drain();
      EXPECT_EQ(seen<RequestSettings>().size(), before);
      continue;
    }
    const auto sent = seen<RequestSettings>(before + 1);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_TRUE(e.sent(sent.back()._0));
    Settings rest = sent.back()._0;
    // Had the control changed the mirror as well, the two records would now be equal.
    EXPECT_NE(rest, model->state().settings) << "the mirror is never written by the control";
  }
}

TEST_F(SettingsBinding, AControlShowsTheNewValueOnlyOnceTheDaemonsEventArrives) {
  connect();
  open(SettingsController::general);
  auto& general = page<GeneralTab>();
  general.stepUndo(1);
  const auto sent = seen<RequestSettings>(1);
  ASSERT_EQ(sent.size(), 1u);
  // The request has already reached the daemon, yet the text still shows the mirror's value.
  EXPECT_EQ(general.undoText(), "2 s");
  // Made after the edit, so it counts only the signals that the event causes.
  QSignalSpy changes(&general, &SettingsTab::changed);
  confirm(sent[0]._0);
  EXPECT_EQ(general.undoText(), "3 s");
  EXPECT_GE(changes.count(), 1);
}

// The daemon's events come late: the second edit is built on the first
// one's record, not on the mirror that does not show it yet.
TEST_F(SettingsBinding, TwoQuickEditsOfDifferentTabsNeverUndoEachOther) {
  connect();
  open(SettingsController::general);
  page<GeneralTab>().stepUndo(1);
  ASSERT_EQ(seen<RequestSettings>(1).size(), 1u);
  open(SettingsController::privacy);
  page<PrivacyTab>().setPrivacyMode(true);
  const auto sent = seen<RequestSettings>(2);
  ASSERT_EQ(sent.size(), 2u);
  // The mirror still says 2 here. The 3 comes from the first record, which has to outlive the
  // General tab that made it.
  EXPECT_EQ(sent[1]._0.undoSeconds, 3);
  EXPECT_TRUE(sent[1]._0.privacyMode);
  EXPECT_FALSE(page<PrivacyTab>().privacyMode()) << "nothing shows before the event";
  // Confirmed in the order sent, since each event replaces the whole record. The first has privacy
  // mode still off, so if it came last it would undo the second.
  confirm(sent[0]._0);
  confirm(sent[1]._0);
  EXPECT_TRUE(page<PrivacyTab>().privacyMode());
  EXPECT_EQ(model->state().settings.undoSeconds, 3);
}

TEST_F(SettingsBinding, ARefusedSaveLeavesTheControlAndShowsTheSentenceAsTheNotice) {
  connect();
  daemon->setAnswer([](const kelvo::Request&) { return std::optional<kelvo::Reply>(kelvo::ReplyError{"Not saved."}); });
  auto& window = open(SettingsController::privacy);
  QSignalSpy notices(&window, &SettingsController::noticeChanged);
  page<PrivacyTab>().setLearnedRouting(false);
  ASSERT_TRUE(waitUntil([&] { return !window.notice().isEmpty(); }));
  EXPECT_EQ(window.notice(), "Not saved.");
  // Nothing has to be rolled back: the control reads the mirror, which a refused save never
  // changed.
  EXPECT_TRUE(page<PrivacyTab>().learnedRouting());
  // Moves the test's clock, so the notice runs out without a real wait.
  clock.advance(seconds(6));
  EXPECT_TRUE(window.notice().isEmpty()) << "the model clears its notice";
  // One signal when the notice appears and one when it is cleared.
  EXPECT_EQ(notices.count(), 2);
}

TEST_F(SettingsBinding, OnlyASettingsChangeRedrawsATab) {
  connect();
  open(SettingsController::servers);
  // The signal is named by string and looked up at run time, so the tab's class isn't needed here.
  // A renamed signal would still compile and fail only when the test runs.
  QSignalSpy changes(controller->page(), SIGNAL(changed()));
  const int64_t next = ++seq;
  daemon->push(kelvo::FrameEvent{kelvo::Envelope{
      next, 1'700'000'000.0,
      kelvo::EventAgentCreated{kelvo::Agent(kelvo::AgentID("a"), "a", kelvo::testing::sonnet(), "/tmp",
                                            kelvo::OriginKelvo{}, 1'700'000'000)}}});
  // Waits until the model has taken in the agent's event; without this a count of zero could just
  // mean that it had not arrived.
  ASSERT_TRUE(waitUntil([&] { return model->state().seq == next; }));
  EXPECT_EQ(changes.count(), 0);
  Settings stored = model->state().settings;
  // The Servers tab doesn't show this field, but a change anywhere in the settings redraws the
  // open tab, and exactly once.
  stored.privacyMode = true;
  confirm(stored);
  EXPECT_EQ(changes.count(), 1);
}

TEST_F(SettingsBinding, AnotherTabIsMadeAnewAndTheSameTabIsKept) {
  connect();
  auto& window = open(SettingsController::agents);
  QObject* agents = window.page();
  window.setTab(SettingsController::agents);
  EXPECT_EQ(window.page(), agents);
  window.setTab(SettingsController::general);
  window.setTab(SettingsController::agents);
  // A replaced page is deleted only when the event loop runs, and no drain() comes in between. The
  // first page therefore still holds its address, and a new page can't get the same one by chance.
  EXPECT_NE(window.page(), agents);
  EXPECT_EQ(window.titles(), (QStringList{"General", "Agents", "Servers", "Rules", "Privacy"}));
}

}  // namespace
}  // namespace orvane::settings
