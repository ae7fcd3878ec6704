// The Agents tab: the one detection on show, the routing boxes over
// disabledHarnesses, Check Again, and the first run's wait for Connect.
#include <gtest/gtest.h>

#include "Orvane/settings/agents_tab.h"
#include "Orvane/settings/tests/settings_fixture.h"

namespace orvane::settings {
namespace {

using namespace kelvo;

// A path left unset is how a report marks a tool as not installed; the sign-in is signedIn either
// way, so only the path tells the two kinds apart.
HarnessStatus found(Harness h, bool installed) {
  HarnessStatus s;
  s.harness = h;
  if (installed) s.path = "/usr/bin/tool";
  s.signIn = HarnessStatus::SignIn::signedIn;
  return s;
}

class AgentsTabTest : public SettingsFixture {
 protected:
  // Sets how the fake daemon replies to a detection: with the report given or, for nullopt, with
  // no reply at all, so that the detection stays in flight until the connection drops. Any other
  // request gets a plain ok.
  void answerDoctor(std::optional<DoctorReport> report) {
    daemon->setAnswer([report](const Request& r) -> std::optional<Reply> {
      if (std::holds_alternative<RequestDoctor>(r)) {
        if (!report) return std::nullopt;
        return ReplyDoctor{*report};
      }
      return ReplyOk{};
    });
  }
  AgentsTab& agents() {
    open(SettingsController::agents);
    return page<AgentsTab>();
  }
  // Codex is the one tool without a path, so it counts in the list but gets no routing box.
  DoctorReport report{{found(Harness::claudeCode, true), found(Harness::codex, false), found(Harness::cursor, true)},
                      {},
                      0,
                      false,
                      false};
};

TEST_F(AgentsTabTest, ShowingTheTabDetectsOnlyWhileNoReportIsHeld) {
  Settings s;
  // Codex is both disabled and not installed and must get no box, while Cursor, disabled but
  // installed, gets one that is off.
  s.disabledHarnesses = {Harness::cursor, Harness::codex};
  connect(s);
  answerDoctor(report);
  auto& tab = agents();
  EXPECT_FALSE(tab.hasReport());
  EXPECT_TRUE(tab.routing().isEmpty());
  EXPECT_EQ(tab.checkText(), "Check Again") << "the first detection leaves the button alone";
  ASSERT_TRUE(waitUntil([&] { return tab.hasReport(); }));
  const QVariantList rows = tab.routing();
  ASSERT_EQ(rows.size(), 2) << "a tool that is not installed gets no box";
  EXPECT_EQ(rows[0].toMap()["name"], "Claude Code");
  EXPECT_TRUE(rows[0].toMap()["on"].toBool());
  EXPECT_EQ(rows[1].toMap()["name"], "Cursor");
  EXPECT_FALSE(rows[1].toMap()["on"].toBool());

  EXPECT_EQ(tab.list()->count(), 3) << "the list shows every tool of the report";

  EXPECT_EQ(agents().list()->count(), 3) << "a new tab shows the held report at once";
  agents();
  drain();
  // The tab was opened three times, yet one request went out: the later two openings found the
  // report already held.
  EXPECT_EQ(seen<RequestDoctor>().size(), 1u);
}

TEST_F(AgentsTabTest, ABoxRemovesEveryEntryOfItsToolAndUntickingAppendsIt) {
  Settings s;
  // Cursor is stored twice, and ticking its box must clear both entries: {cursor, codex, cursor}
  // becomes {codex}. Removing just one would leave the tool disabled.
  s.disabledHarnesses = {Harness::cursor, Harness::codex, Harness::cursor};
  connect(s);
  answerDoctor(report);
  auto& tab = agents();
  ASSERT_TRUE(waitUntil([&] { return tab.hasReport(); }));
  tab.setRouting(int(Harness::cursor), true);
  auto sent = seen<RequestSettings>(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]._0.disabledHarnesses, std::vector<Harness>{Harness::codex});
  // Playing the first save back into the mirror makes {codex} the record that the next edits start
  // from.
  confirm(sent[0]._0);
  tab.setRouting(int(Harness::claudeCode), false);
  tab.setRouting(int(Harness::claudeCode), false);  // no test of the stored value: sent again
  sent = seen<RequestSettings>(3);
  ASSERT_EQ(sent.size(), 3u);
  // Unticking Claude Code twice still leaves one entry for it, placed after the codex that was
  // there already.
  EXPECT_EQ(sent[2]._0.disabledHarnesses, (std::vector<Harness>{Harness::codex, Harness::claudeCode}));
}

TEST_F(AgentsTabTest, CheckAgainRunsOneDetectionAtATime) {
  connect();
  answerDoctor(std::nullopt);  // held
  auto& tab = agents();
  ASSERT_EQ(seen<RequestDoctor>(1).size(), 1u);
  // The detection made on show is still unanswered, yet this press sends another beside it; it is
  // a further press during a pressed check that is ignored.
  tab.checkAgain();
  EXPECT_TRUE(tab.checking());
  EXPECT_EQ(tab.checkText(), "Checking…");
  tab.checkAgain();
  ASSERT_EQ(seen<RequestDoctor>(2).size(), 2u);
  drain();
  EXPECT_EQ(seen<RequestDoctor>().size(), 2u) << "the second press is ignored";
  daemon->dropConnections();  // the held detections end without a report
  ASSERT_TRUE(waitUntil([&] { return !tab.checking(); }));
  EXPECT_FALSE(tab.hasReport());
}

// During the first run, before the welcome window's Connect, the tab asks
// nothing (that would start the helper) and says what it waits for, on
// screen and to a screen reader, also when Check Again is pressed. Connect
// while the tab is open brings its detection.
TEST_F(AgentsTabTest, BeforeTheFirstRunsConnectItAsksNothingAndSaysWhatItWaitsFor) {
  int supervisions = 0;
  AppModel::Services services = modelServices();
  services.makeSupervision = [&supervisions] {
    ++supervisions;
    return std::make_unique<testing::FakeSupervision>();
  };
  // The model is left unstarted until start() below, which plays the Connect press.
  model = std::make_unique<AppModel>(std::move(services));
  // A daemon listens all the same, so a connection made too early would show up in its count.
  daemon = std::make_unique<kelvo::testing::FakeDaemon>((dir / "kelvod.sock").string());
  answerDoctor(report);
  const QString waits = "Your agents are looked for when you press Connect my agents in the Welcome window.";
  auto& tab = agents();
  EXPECT_EQ(tab.waitingText(), waits);
  EXPECT_EQ(announcer.said, std::vector<QString>{waits});
  tab.checkAgain();
  EXPECT_FALSE(tab.checking());
  EXPECT_EQ(tab.checkText(), "Check Again");
  EXPECT_EQ(announcer.said, (std::vector<QString>{waits, waits}));
  // Even a routing edit must not open a connection or start the supervision.
  tab.setRouting(int(Harness::cursor), false);
  drain();
  EXPECT_EQ(supervisions, 0);
  EXPECT_EQ(daemon->connections(), 0u);
  EXPECT_FALSE(tab.hasReport());

  QSignalSpy changed(&tab, &AgentsTab::changed);
  model->start();  // Connect
  EXPECT_EQ(tab.waitingText(), "Looking for agents on this computer…");
  EXPECT_GE(changed.count(), 1);
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  // Time is the manual clock's, so the tab's wait for a session ends only when the test moves it
  // on by one poll.
  clock.advance(seconds(AppModel::pollSeconds));  // the detection's wait for the session
  ASSERT_TRUE(waitUntil([&] { return tab.hasReport(); }));
  // Neither the showing nor the press before Connect was queued; connecting brings a single
  // detection.
  EXPECT_EQ(seen<RequestDoctor>().size(), 1u);
}

}  // namespace
}  // namespace orvane::settings
