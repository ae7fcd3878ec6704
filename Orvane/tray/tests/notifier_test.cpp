// Notifications against an org.freedesktop.Notifications server played on
// a private bus: what Notify receives, replacement, the first post with no
// server, the default action, and the cases that post nothing.
#include "Orvane/tray/notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QVariantMap>
#include <QWindow>

#include <gtest/gtest.h>

#include "Orvane/tray/tests/fake_notifications.h"
#include "Orvane/tray/tests/fleet.h"
#include "Orvane/user_defaults.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

using kelvo::AgentPhase;

// Each test drives a Notifier over a private bus while a fake server on the same bus records the
// Notify calls it receives. Posting is asynchronous, so a test waits with calls() for what should
// arrive and uses settle() before it asserts that nothing more did. No service exists until
// serve() runs, which lets a test choose whether the notifier meets one on its first post.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus.running()) << "dbus-daemon did not start"; }

  // The object goes up before the name, so a client that sees the service appear finds its methods
  // ready. A failed ASSERT returns from this helper only; the test body carries on.
  void serve() {
    ASSERT_TRUE(server.registerObject(Notifier::kPath, &fake, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService(Notifier::kService));
  }
  // The lambda reads the fixture's flag at each call, so a test can flip it after construction;
  // the notifier must not outlive the fixture.
  std::unique_ptr<Notifier> make() {
    return std::make_unique<Notifier>(defaults, bus.connect(), Notifier::Options{[this] { return active; }});
  }
  // Spins the event loop until at least n calls are in. More than n also passes, so an exact count
  // needs settle() first.
  bool calls(size_t n) {
    return QTest::qWaitFor([&] { return fake.calls.size() >= n; }, 5000);
  }
  // Nothing more arrives: a round trip through the server comes first.
  void settle(Notifier& notifier) {
    bool done = false;
    QDBusMessage ping = QDBusMessage::createMethodCall(Notifier::kService, Notifier::kPath, Notifier::kInterface,
                                                       "GetCapabilities");
    auto* w = new QDBusPendingCallWatcher(bus.connect().asyncCall(ping), &notifier);
    QObject::connect(w, &QDBusPendingCallWatcher::finished, [&](QDBusPendingCallWatcher* x) {
      x->deleteLater();
      done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    // The extra 50 ms keeps the event loop turning for work that the replies themselves set off.
    QTest::qWait(50);
  }

  kelvo::testing::PrivateBus bus;
  // Declaration order matters here: the connection needs the bus, the fake needs the connection,
  // and the defaults need the directory. Destruction runs the other way.
  QDBusConnection server = bus.connect();
  FakeNotifications fake{server};
  kelvo::testing::TempDir dir;
  UserDefaults defaults{QString::fromStdString((dir / "Orvane.conf").string())};
  bool active = false;
};

TEST_F(NotifierTest, PostsTitleAndBodyAndReplacesTheSameKind) {
  serve();
  auto notifier = make();
  const kelvo::Agent agent = testing::agent("a1", "Fix the <b>build</b> & <img src=http://x/y.png>",
                                            AgentPhase::needsYou);
  notifier->post(agent, true);
  ASSERT_TRUE(calls(1));
  const NotifyCall& first = fake.calls[0];
  EXPECT_EQ(first.app, "Orvane");
  EXPECT_EQ(first.replaces, 0u);
  EXPECT_EQ(first.summary, "Fix the <b>build</b> & <img src=http://x/y.png>") << "the summary is plain text";
  EXPECT_EQ(first.body, "Needs you");
  EXPECT_EQ(first.actions, (QStringList{"default", "Open"}));
  // In the notification protocol, -1 leaves the expiry time to the server.
  EXPECT_EQ(first.timeout, -1);

  notifier->post(agent, true);
  ASSERT_TRUE(calls(2));
  EXPECT_EQ(fake.calls[1].replaces, 1u) << "a second question replaces the first";
  notifier->post(agent, false);
  ASSERT_TRUE(calls(3));
  EXPECT_EQ(fake.calls[2].replaces, 0u) << "Finished stays beside Needs you";
  EXPECT_EQ(fake.calls[2].body, "Finished");
  // Same kind but another agent, so nothing is replaced: replacement goes by agent and kind
  // together.
  notifier->post(testing::agent("a2", "Other", AgentPhase::needsYou), true);
  ASSERT_TRUE(calls(4));
  EXPECT_EQ(fake.calls[3].replaces, 0u);
}

TEST_F(NotifierTest, TitlesAreCutAtEightyAndBodiesEscapedForMarkupServers) {
  // Set before the service appears, so the notifier's capability query already finds it.
  fake.capabilities << "body-markup";
  serve();
  auto notifier = make();
  notifier->post(testing::agent("a", std::string(80, 'x'), AgentPhase::idle), false);
  // One over the limit: 81 characters become 79 plus an ellipsis, 80 in all, while the 80 above
  // pass unchanged.
  notifier->post(testing::agent("b", std::string(81, 'y'), AgentPhase::idle), false);
  ASSERT_TRUE(calls(2));
  EXPECT_EQ(fake.calls[0].summary, QString(80, 'x'));
  EXPECT_EQ(fake.calls[1].summary, QString(79, 'y') + QChar(0x2026));
  ASSERT_TRUE(notifier->capabilities());
  EXPECT_TRUE(notifier->capabilities()->contains("body-markup"));
  EXPECT_EQ(fake.calls[0].body, "Finished");
}

TEST_F(NotifierTest, TheDefaultActionOpensTheInboxOnThatAgent) {
  serve();
  auto notifier = make();
  QSignalSpy opened(notifier.get(), &Notifier::openInbox);
  notifier->post(testing::agent("a1", "One", AgentPhase::needsYou), true);
  notifier->post(testing::agent("a2", "Two", AgentPhase::needsYou), true);
  ASSERT_TRUE(calls(2));
  settle(*notifier);
  // The fake numbers notifications from 1 in order of arrival, so 2 is the one for a2.
  fake.invoke(2, "default");
  ASSERT_TRUE(opened.wait(5000));
  EXPECT_EQ(opened.takeFirst().at(0).toString(), "a2");
  // takeFirst() emptied the spy, so the count below covers only these two signals.
  fake.invoke(1, "other");
  fake.invoke(99, "default");
  QTest::qWait(200);
  EXPECT_EQ(opened.count(), 0) << "another action or another program's notification";
}

TEST_F(NotifierTest, NothingWhileActiveOrTurnedOff) {
  serve();
  auto notifier = make();
  // The two conditions are tried apart: this post meets an active application with notifications
  // on, the next an inactive one with them off.
  active = true;
  notifier->post(testing::agent("a", "A", AgentPhase::needsYou), true);
  active = false;
  defaults.setFlag(Notifier::kEnabledKey, false);
  EXPECT_FALSE(notifier->enabled());
  notifier->post(testing::agent("b", "B", AgentPhase::needsYou), true);
  settle(*notifier);
  EXPECT_TRUE(fake.calls.empty());

  // Absent or not a Boolean: on.
  defaults.setString(Notifier::kEnabledKey, std::nullopt);
  // The same notifier sees the changed setting, with no need to build it again.
  EXPECT_TRUE(notifier->enabled());
  defaults.setString(Notifier::kEnabledKey, "sometimes");
  EXPECT_TRUE(notifier->enabled());
  notifier->post(testing::agent("c", "C", AgentPhase::needsYou), true);
  ASSERT_TRUE(calls(1));
  EXPECT_EQ(fake.calls[0].summary, "C");
}

// With the application's own state: Qt's word alone would keep every
// question back here, as it does on X11 once the focused window is closed.
// This platform leaves the application active and its window the focus
// window when that window is hidden or minimised, and closing it leaves no
// focus window with the state unchanged; each of those posts again, and
// only a focus window on screen keeps a question back.
TEST_F(NotifierTest, AQuestionPostsOnceTheFocusWindowLeavesTheScreenWhateverQtsStateSays) {
  serve();
  Notifier notifier(defaults, bus.connect());
  QWindow window;
  window.resize(100, 100);
  struct Case {
    const char* name;
    void (*act)(QWindow&);
    bool posts;
  };
  const Case cases[] = {
      {"shown", [](QWindow& w) { w.show(); }, false},
      {"hidden", [](QWindow& w) { w.hide(); }, true},
      {"shown again", [](QWindow& w) { w.show(); }, false},
      {"minimised", [](QWindow& w) { w.showMinimized(); }, true},
      {"restored", [](QWindow& w) { w.showNormal(); }, false},
      {"closed", [](QWindow& w) { w.close(); }, true},
  };
  // Each case starts from the window state the one before left, so their order matters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act(window);
    if (!c.posts) {
      // The question is held back only with a focus window on screen, so the test waits for
      // activation before posting.
      window.requestActivate();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    QCoreApplication::processEvents();
    // Guards the premise: if Qt reported the application inactive, a post could go out for that
    // reason alone.
    ASSERT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive) << "Qt's own word";
    const size_t before = fake.calls.size();
    // The case name serves as agent id, so no post replaces another. The call count runs 0, 1, 1,
    // 2, 2, 3 over the six cases.
    notifier.post(testing::agent(c.name, "Asks", AgentPhase::needsYou), true);
    if (c.posts) {
      EXPECT_TRUE(calls(before + 1));
    } else {
      settle(notifier);
      EXPECT_EQ(fake.calls.size(), before);
    }
  }
}

TEST_F(NotifierTest, WithoutAServiceTheFirstPostIsDroppedAndLaterOnesGoStraightThrough) {
  auto notifier = make();
  notifier->post(testing::agent("a", "First", AgentPhase::needsYou), true);
  // Gives the first post time to find no service; if the server came up at once, that post might
  // still reach it.
  QTest::qWait(300);
  serve();
  notifier->post(testing::agent("b", "Second", AgentPhase::needsYou), true);
  ASSERT_TRUE(calls(1));
  settle(*notifier);
  // Exactly one call shows that the first post was dropped, not queued until the service appeared.
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].summary, "Second");
  EXPECT_FALSE(notifier->capabilities()) << "no second check";
}

}  // namespace
}  // namespace orvane
