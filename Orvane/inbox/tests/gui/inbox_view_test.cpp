// The inbox view in a real window on a real X server: a fleet of questions,
// results and working agents, keys typed through the X server with xdotool,
// and screenshots kept under the build folder for a person to look at.
#include <QAccessible>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/inbox/tests/gui/hosted_inbox.h"
#include "Orvane/inbox/tests/inbox_support.h"
#include "Orvane/tests/support/contrast.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/support/unread_texts.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/theme/theme.h"
#include "Orvane/welcome/night_still.h"
#include "Orvane/welcome/still_credit.h"
#include "testing/component.h"
#include "testing/fake_daemon.h"

namespace orvane {
namespace {

using namespace kelvo;
using namespace inbox_testing;
namespace fs = std::filesystem;

// The pixels around `item` (a band of 6 outside its edge, 2 inside) that
// differ at 3:1 or more between two pictures of the window: a focus ring
// drawn in one and not the other.
int ringAround(QQuickItem* item, const QImage& focused, const QImage& plain) {
  const QRect edge = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
  int ring = 0;
  for (int y = edge.top() - 6; y <= edge.bottom() + 6; ++y)
    for (int x = edge.left() - 6; x <= edge.right() + 6; ++x)
      if (!edge.adjusted(2, 2, -2, -2).contains(x, y) && focused.rect().contains(x, y) &&
          testing::contrast(focused.pixelColor(x, y), plain.pixelColor(x, y)) >= 3.0)
        ++ring;
  return ring;
}

// At least the perimeter's worth: a ring all round.
int perimeter(QQuickItem* item) { return 2 * static_cast<int>(item->width() + item->height()); }

TEST(InboxViewGui, ShowsTheFleetAndTakesKeysFromTheXServer) {
  ORVANE_REQUIRE_X_KEYS();
  testing::ModelServices<QtClock> ground;
  AppModel model(ground.daemonThereServices());
  kelvo::testing::FakeDaemon daemon((ground.dir / "kelvod.sock").string());
  daemon.setAnswer([](const Request& r) -> std::optional<Reply> {
    if (std::holds_alternative<RequestSessions>(r)) {
      auto list = sessions(2);
      list[0].lastActive = QDateTime::currentSecsSinceEpoch() - 300;
      list[1].lastActive = QDateTime::currentSecsSinceEpoch() - 7200;
      return ReplySessions{list};
    }
    return ReplyOk{};
  });
  ASSERT_TRUE(testing::startConnected(model));

  const double now = QDateTime::currentSecsSinceEpoch();
  Fleet fleet;
  fleet.question("ask", {ChoiceReply{}, ChoiceMarkDone{}}, 0, true, QuestionKindAgentAsked{},
                 "Should the cache live in Redis or on disk? Disk is simpler; Redis survives restarts.")
      .question("bash", {ChoiceAllowOnce{}, ChoiceDeny{}}, 0, false, QuestionKindPermission{"Bash", std::nullopt},
                "rm -rf build && cmake -S . -B build")
      .result("fixed", 0, "Fixed the crash in src/app.py: the parser read past the end.\n\nNext steps:\n- Add a test for "
                          "empty input\n- Release 1.2.2")
      .result("failed", 0, "", TurnStatusFailed{"Network is down."})
      .working("w1", 0)
      .working("w2", 0);
  // Real dates, so the relative phrases read naturally.
  fleet.state.questions.at(QuestionID("ask")).createdAt = now - 7200;
  fleet.state.questions.at(QuestionID("bash")).createdAt = now - 120;
  fleet.state.agents.at(AgentID("fixed")).turns[0].endedAt = now - 60;
  fleet.state.agents.at(AgentID("failed")).turns[0].endedAt = now - 86400 - 60;
  fleet.state.seq = 1;
  model.replaceState(fleet.state);
  model.apply(FrameActivity{AgentID("w1"), std::string("Editing src/cache.py")});

  InboxController controller(model, ground.clock, [](const std::string&) {});
  // As with a screen reader running: every text on screen is read.
  QAccessible::setActive(true);
  HostedView hosted(controller, ground.clock);
  ASSERT_TRUE(hosted.view) << hosted.errors;
  QQuickWindow& window = hosted.window;
  ASSERT_TRUE(hosted.activate());
  ASSERT_TRUE(waitUntil([&] { return controller.sessions().size() == 2; }));
  QTest::qWait(300);
  screenshot(window, "inbox-fleet.png");
  EXPECT_EQ(controller.currentRowText(), "q:ask");
  EXPECT_EQ(testing::unreadTexts(window).join('\n').toStdString(), "") << "the cards, working rows and sessions";

  // The reply field grows with its text from one line to four, then scrolls.
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "j"}));
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "k"}));
  ASSERT_TRUE(waitUntil([&] { return controller.selectedText() == "q:ask"; }, 10000));
  QQuickItem* box = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (box = findItem(window.contentItem(), "replyFieldBox")) && box->isVisible(); }));
  const qreal oneLine = box->height();
  controller.setReplyText("one\ntwo");
  ASSERT_TRUE(waitUntil([&] { return box->height() > oneLine; })) << "two lines grow the field";
  const qreal lineStep = box->height() - oneLine;
  controller.setReplyText("1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  QTest::qWait(100);
  EXPECT_NEAR(box->height(), oneLine + 3 * lineStep, 2) << "ten lines show four";
  controller.setReplyText("");
  ASSERT_TRUE(waitUntil([&] { return std::abs(box->height() - oneLine) < 1; }));

  // With the keys in it, the field shows the ring every field shows: around
  // its box, at least its perimeter's worth of pixels at 3:1 against what
  // the same window draws there without the focus.
  QQuickItem* field = findItem(window.contentItem(), "replyField");
  ASSERT_TRUE(field);
  field->forceActiveFocus(Qt::TabFocusReason);
  QTest::qWait(100);
  const QImage focused = window.grabWindow();
  screenshot(window, "inbox-reply-focus.png");
  // Away from the field as Escape takes the keys out of it.
  controller.setReplying(false);
  field->setFocus(false);
  window.contentItem()->forceActiveFocus();
  QTest::qWait(100);
  const QImage plain = window.grabWindow();
  EXPECT_GE(ringAround(box, focused, plain), perimeter(box)) << "no focus ring around the reply field";

  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "j"}));
  ASSERT_TRUE(waitUntil([&] { return controller.selectedText() == "q:bash"; }, 10000));
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "1"}));
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& r : daemon.requests())
      if (auto* a = std::get_if<RequestAnswer>(&r))
        return a->_0 == Answer{QuestionID("bash"), ChoiceAllowOnce{}, std::nullopt};
    return false;
  }, 10000));
  ASSERT_TRUE(waitUntil([&] { return controller.footerMode() == "toast"; }));
  QTest::qWait(300);
  screenshot(window, "inbox-answered.png");
  EXPECT_EQ(testing::unreadTexts(window).join('\n').toStdString(), "") << "the undo toast";

  // Empty inbox: the night screen with the working agents and sessions.
  FleetState quiet;
  quiet.agents = {{AgentID("w1"), fleet.state.agents.at(AgentID("w1"))}};
  quiet.seq = 2;
  EXPECT_FALSE(hosted.theme.forcedDark()) << "a full inbox follows the desktop";
  model.replaceState(quiet);
  // A night screen: the window's theme turns dark and, with an agent in
  // the fleet, the field still fades in behind the empty state.
  ASSERT_TRUE(waitUntil([&] { return hosted.field.hasImage(); }, 10000));
  EXPECT_FALSE(hosted.spire.shown());
  EXPECT_TRUE(hosted.theme.forcedDark());
  QTest::qWait(800);
  screenshot(window, "inbox-empty.png");
  EXPECT_TRUE(controller.inboxEmpty());
  EXPECT_EQ(testing::unreadTexts(window).join('\n').toStdString(), "") << "the empty inbox";
}

// Tab typed on the X server goes round the selected card's own controls,
// each showing the focus ring, and back to the card; Shift+Tab goes back;
// j from a control moves on to the next card and Tab then goes round that
// card's controls.
TEST(InboxViewGui, TabGoesRoundTheSelectedCardsControlsEachWithARing) {
  ORVANE_REQUIRE_X_KEYS();
  testing::ModelServices<QtClock> ground;
  AppModel model(ground.daemonThereServices());
  Fleet fleet;
  fleet.question("ask", {ChoiceReply{}, ChoiceMarkDone{}}, 50, true).result("fixed", 10, "Fixed the crash.");
  fleet.state.seq = 1;
  model.replaceState(fleet.state);
  InboxController controller(model, ground.clock, [](const std::string&) {});
  HostedView hosted(controller, ground.clock);
  ASSERT_TRUE(hosted.view) << hosted.errors;
  QQuickWindow& window = hosted.window;
  ASSERT_TRUE(hosted.activate());
  auto focused = [&]() -> QString {
    QQuickItem* item = window.activeFocusItem();
    if (!item) return {};
    if (!item->objectName().isEmpty()) return item->objectName();
    const QString text = item->property("text").toString();
    return text.isEmpty() ? QString::fromLatin1(item->metaObject()->className()).section('_', 0, 0) : text;
  };
  ASSERT_TRUE(waitUntil([&] { return focused() == "InboxCard"; })) << focused().toStdString();

  struct Stop {
    const char* key;
    const char* focus;  // objectName, else text, else the QML type
    const char* ring;   // the item the ring goes round; empty: none (the card)
  };
  // Reply is passed over while nothing is typed: it cannot be used.
  const Stop road[] = {
      {"Tab", "replyField", "replyFieldBox"},
      {"Tab", "Done", "Done"},
      {"Tab", "openButton", "openButton"},
      {"Tab", "InboxCard", ""},
      {"shift+Tab", "openButton", "openButton"},
      {"shift+Tab", "Done", "Done"},
      {"j", "InboxCard", ""},
      {"Tab", "continueButton", "continueButton"},
      {"Tab", "clearButton", "clearButton"},
      {"Tab", "openButton", "openButton"},
      {"Tab", "InboxCard", ""},
  };
  for (const Stop& stop : road) {
    SCOPED_TRACE(std::string(stop.key) + " to " + stop.focus);
    ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", stop.key}));
    ASSERT_TRUE(waitUntil([&] { return focused() == stop.focus; }, 5000))
        << "the focus is on " << focused().toStdString();
    if (!*stop.ring) continue;
    QQuickItem* had = window.activeFocusItem();
    QQuickItem* control = QString(stop.ring) == "replyFieldBox" ? findItem(window.contentItem(), stop.ring) : had;
    ASSERT_TRUE(control);
    QTest::qWait(100);
    const QImage ringed = window.grabWindow();
    screenshot(window, std::string("inbox-tab-") + stop.ring + ".png");
    // The same window with the focus on the card: no ring round the control.
    QQuickItem* card = control;
    while (card && QString::fromLatin1(card->metaObject()->className()).section('_', 0, 0) != "InboxCard")
      card = card->parentItem();
    ASSERT_TRUE(card);
    card->forceActiveFocus();
    QTest::qWait(100);
    EXPECT_GE(ringAround(control, ringed, window.grabWindow()), perimeter(control)) << "no focus ring";
    had->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return focused() == stop.focus; }, 5000)) << "back on " << focused().toStdString();
  }
  EXPECT_EQ(controller.selectedText(), "r:fixed:t1");
}

// The real kelvod with a `claude` that asks leave for Bash: the question
// reaches the window, 1 typed on the X server allows it, and once the undo
// window has passed the turn's result shows; e typed clears it.
TEST(InboxViewGui, AnswersARealQuestionFromTheRealDaemon) {
  ORVANE_REQUIRE_X_KEYS();
  testing::RealDaemonServices real;
  installAskingClaude(real.dir / "home");
  fs::create_directories(real.dir / "work");
  AppModel model(real.launcherServices());
  InboxController controller(model, real.clock, [](const std::string&) {});
  HostedView hosted(controller, real.clock);
  ASSERT_TRUE(hosted.view) << hosted.errors;
  ASSERT_TRUE(testing::startConnected(model, 60000)) << "no daemon came up";
  ASSERT_TRUE(hosted.activate());

  Ask ask;
  ask.text = "run the tests";
  ask.workspace = (real.dir / "work").string();
  const Reply asked = testing::requestThrough(model, RequestAsk{ask});
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(asked)) << caseName(asked);
  ASSERT_TRUE(waitUntil([&] { return !controller.inboxEmpty() && controller.currentRowText().startsWith("q:"); }, 60000));
  // A card that came by itself takes an answer once it has shown a moment.
  QTest::qWait(1000);
  screenshot(hosted.window, "inbox-real-question.png");

  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "1"}));
  ASSERT_TRUE(waitUntil([&] { return model.toast().has_value(); }, 30000)) << "1 did not answer";
  ASSERT_TRUE(waitUntil([&] { return controller.currentRowText().startsWith("r:"); }, 60000)) << "no result card";
  QTest::qWait(1000);
  screenshot(hosted.window, "inbox-real-result.png");
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "e"}));
  ASSERT_TRUE(waitUntil([&] { return controller.inboxEmpty(); }, 30000)) << "e did not clear the result";
}

// 1 on a question that takes a reply puts the keys in its Reply field; the
// agent is stopped while the user types. The rest of the typing, Return and
// a 1 among it, answers nobody: the leave asked by the other agent stays
// open, and the typed text, the rest of the sentence with it, waits in a
// field of its own that has the keys.
TEST(InboxViewGui, TypingOnAfterTheReplyFieldWentAnswersNoCard) {
  ORVANE_REQUIRE_X_KEYS();
  AskingAgents two;
  ASSERT_TRUE(two.up()) << two.hosted.errors;
  const AgentID asker = two.start("ask back about the cache");
  const std::string askerRow = two.cardOf(asker);
  ASSERT_FALSE(askerRow.empty()) << "no question back";
  const AgentID writer = two.start("run the tests");
  ASSERT_FALSE(two.cardOf(writer).empty()) << "no leave asked";
  two.controller.select(QString::fromStdString(askerRow));
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "1"}));
  ASSERT_TRUE(waitUntil([&] { return two.focused() == "replyField"; }, 10000)) << two.focused();
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"type", "pl"}));
  ASSERT_TRUE(waitUntil([&] { return two.controller.reply() == "pl"; }, 10000));

  ASSERT_TRUE(std::holds_alternative<ReplyOk>(testing::requestThrough(two.model, RequestRemove{asker})));
  ASSERT_TRUE(waitUntil([&] { return !two.controller.rows().find(askerRow); }, 30000)) << "the card stayed";
  // The rest of a sentence with a k and a 1 in it, typed on at once.
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"type", "--delay", "40", "ease ok, keep 1 file"}));
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "Return", "1"}));
  QTest::qWait(1500);
  screenshot(two.hosted.window, "inbox-reply-lost.png");
  EXPECT_FALSE(two.model.toast()) << "a typed key answered a card";
  EXPECT_EQ(two.cardOf(writer, 0).rfind("q:", 0), 0u) << "the leave was answered";
  ASSERT_EQ(two.controller.kept().size(), 1u);
  EXPECT_EQ(two.controller.kept()[0].text, "please ok, keep 1 file1");
  EXPECT_EQ(two.focused(), "keptField");
  EXPECT_TRUE(two.controller.keysHeld());
  const auto& said = two.real.announcer.said;
  EXPECT_EQ(
      std::count_if(said.begin(), said.end(), [](const QString& s) { return s.startsWith("Your text for Claude ("); }),
      1);

  // Moving on purpose (Up: onto the first card, the leave) gives the keys
  // back to the cards; the text stays in view.
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "Up"}));
  ASSERT_TRUE(waitUntil([&] { return !two.controller.keysHeld(); }, 10000));
  ASSERT_TRUE(waitUntil([&] { return two.focused() != "keptField"; }, 10000));
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "1"}));
  ASSERT_TRUE(waitUntil([&] { return two.model.toast().has_value(); }, 30000)) << "1 did not answer after Up";
  EXPECT_EQ(two.controller.kept().size(), 1u);
}

// R on a finished card that was never picked, text typed, and a question
// from another agent arrives above it before Return: the text goes to the
// card's own agent, and the notice names it.
TEST(InboxViewGui, AContinueGoesToItsCardWhateverArrivesAbove) {
  ORVANE_REQUIRE_X_KEYS();
  AskingAgents two;
  ASSERT_TRUE(two.up()) << two.hosted.errors;
  const AgentID finisher = two.start("just finish the parser");
  ASSERT_EQ(two.cardOf(finisher).rfind("r:", 0), 0u) << "no result card";
  QTest::qWait(1100);  // a card that came by itself takes keys once it has shown
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "r"}));
  ASSERT_TRUE(waitUntil([&] { return two.focused() == "continueField"; }, 10000)) << two.focused();
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"type", "--delay", "20", "add a test"}));
  ASSERT_TRUE(waitUntil([&] { return two.controller.reply() == "add a test"; }, 10000));
  const AgentID writer = two.start("run the tests");
  ASSERT_EQ(two.cardOf(writer).rfind("q:", 0), 0u) << "no leave asked";
  ASSERT_EQ(two.controller.items().front().agent().id, writer) << "the question sorts above";

  // The card leaves as its agent takes the text while the field closes: a
  // card whose row has gone must warn of nothing on its way out.
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "Return"}));
  ASSERT_TRUE(waitUntil([&] { return two.model.noticeText().startsWith("Sent to Claude ("); }, 30000))
      << two.model.noticeText().toStdString();
  auto turns = [&](const AgentID& agent) { return two.model.state().agents.at(agent).turns.size(); };
  ASSERT_TRUE(waitUntil([&] { return turns(finisher) == 2; }, 30000)) << "the text did not reach its card's agent";
  EXPECT_EQ(turns(writer), 1u);
}

// What a screen reader is told, in order: (role, name) of each element
// that takes the focus, with how many announcements were made by then.
struct FocusLog {
  struct Move {
    QAccessible::Role role;
    QString name;
    size_t said;
  };
  FocusLog(QQuickWindow& window, const std::vector<QString>& said) {
    QObject::connect(&window, &QQuickWindow::activeFocusItemChanged, &window, [this, &window, &said] {
      QAccessibleInterface* a =
          window.activeFocusItem() ? QAccessible::queryAccessibleInterface(window.activeFocusItem()) : nullptr;
      if (a) moves.push_back({a->role(), a->text(QAccessible::Name), said.size()});
    });
  }
  std::string text() const {
    std::string out;
    for (const Move& move : moves)
      out += std::to_string(move.role) + " " + move.name.toStdString() + " after " + std::to_string(move.said) + "\n";
    return out;
  }
  std::vector<Move> moves;
};

// Forty permission cards, the thirtieth selected and answered by a key on
// the X server: its sentence names it and is said before anything takes
// the focus, and the focus goes to the card that is current next (the
// first, far above: scrolled into view and made), never to the list between.
TEST(InboxViewGui, AnAnswerIsSaidThenTheNextCardTakesTheFocus) {
  ORVANE_REQUIRE_X_KEYS();
  PlayedDaemon played;
  ASSERT_TRUE(played.up());
  AppModel& model = played.model;
  auto& ground = played.ground;
  Fleet fleet;
  for (int i = 1; i <= 40; ++i) {
    const std::string id = (i < 10 ? "d0" : "d") + std::to_string(i);
    fleet.question(id, {ChoiceAllowOnce{}, ChoiceDeny{}}, 100 - i, false, QuestionKindPermission{"Write", std::nullopt},
                   "Write " + id + ".txt");
    fleet.state.agents.at(AgentID("qa-" + id)).title = "Create " + id + ".txt";
  }
  fleet.state.seq = 1;
  model.replaceState(fleet.state);
  InboxController controller(model, ground.clock, [](const std::string&) {});
  controller.setScreenReaderProbe([] { return false; });
  QAccessible::setActive(true);
  HostedView hosted(controller, ground.clock);
  ASSERT_TRUE(hosted.view) << hosted.errors;
  hosted.window.resize(620, 680);
  ASSERT_TRUE(hosted.activate());
  auto focusedName = [&] {
    QQuickItem* item = hosted.window.activeFocusItem();
    QAccessibleInterface* a = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return a ? a->text(QAccessible::Name).toStdString() : std::string();
  };
  ASSERT_TRUE(waitUntil([&] { return focusedName() == "Allow Write?, Create d01.txt"; }, 10000)) << focusedName();
  controller.select("q:d30");
  ASSERT_TRUE(waitUntil([&] { return focusedName() == "Allow Write?, Create d30.txt"; }, 10000)) << focusedName();
  QTest::qWait(300);

  FocusLog log(hosted.window, ground.announcer.said);
  ground.announcer.said.clear();
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "2"}));
  ASSERT_TRUE(waitUntil([&] { return !ground.announcer.said.empty(); }, 10000));
  EXPECT_EQ(ground.announcer.said, std::vector<QString>{"Denied: Create d30.txt. Ctrl+Z to undo."});
  // The daemon's event takes the card away.
  model.apply(FrameEvent{
      Envelope{2, 0, EventAnswerQueued{PendingAnswer{Answer{QuestionID("d30"), ChoiceDeny{}, std::nullopt}, 0}}}});
  ASSERT_TRUE(waitUntil([&] { return focusedName() == "Allow Write?, Create d01.txt"; }, 10000))
      << focusedName() << "\n"
      << log.text();
  QTest::qWait(500);
  EXPECT_EQ(focusedName(), "Allow Write?, Create d01.txt") << log.text();
  for (const FocusLog::Move& move : log.moves) {
    EXPECT_EQ(move.role, QAccessible::ListItem) << "the focus went by another element:\n" << log.text();
    EXPECT_EQ(move.said, 1u) << "the focus moved before the answer was said:\n" << log.text();
  }
}

// The order a screen reader counts the cards in (the list's accessible
// children) is the order on screen, also after a card arrives above the
// others and after one leaves.
TEST(InboxViewGui, ScreenReadersCountTheCardsInTheirOrderOnScreen) {
  testing::ModelServices<QtClock> ground;
  AppModel model(ground.daemonThereServices());
  Fleet fleet;
  fleet.question("b", {ChoiceAllowOnce{}}, 20).question("c", {ChoiceAllowOnce{}}, 10);
  fleet.state.seq = 1;
  model.replaceState(fleet.state);
  InboxController controller(model, ground.clock, [](const std::string&) {});
  QAccessible::setActive(true);
  HostedView hosted(controller, ground.clock);
  ASSERT_TRUE(hosted.view) << hosted.errors;
  hosted.window.show();
  ASSERT_TRUE(waitUntil([&] { return hosted.window.isExposed(); }));
  QQuickItem* list = findItem(hosted.window.contentItem(), "cards");
  ASSERT_TRUE(list);
  // The cards' names as the list's accessible children give them.
  auto counted = [&] {
    std::vector<std::string> names;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(list);
    for (int i = 0; a && i < a->childCount(); ++i)
      if (a->child(i)->role() == QAccessible::ListItem)
        names.push_back(a->child(i)->text(QAccessible::Name).toStdString());
    return names;
  };
  const std::vector<std::string> two = {"Agent is asking, Asker b", "Agent is asking, Asker c"};
  ASSERT_TRUE(waitUntil([&] { return counted() == two; })) << ::testing::PrintToString(counted());

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> order;
  };
  const Step steps[] = {
      {"an older question arrives above",
       [&] {
         Fleet more = fleet;
         more.question("a", {ChoiceAllowOnce{}}, 30);
         more.state.seq = 2;
         model.replaceState(more.state);
       },
       {"Agent is asking, Asker a", "Agent is asking, Asker b", "Agent is asking, Asker c"}},
      {"the middle card leaves",
       [&] {
         Fleet fewer;
         fewer.question("a", {ChoiceAllowOnce{}}, 30).question("c", {ChoiceAllowOnce{}}, 10);
         fewer.state.seq = 3;
         model.replaceState(fewer.state);
       },
       {"Agent is asking, Asker a", "Agent is asking, Asker c"}},
      {"a question arrives between",
       [&] {
         Fleet between;
         between.question("a", {ChoiceAllowOnce{}}, 30)
             .question("b", {ChoiceAllowOnce{}}, 20)
             .question("c", {ChoiceAllowOnce{}}, 10);
         between.state.seq = 4;
         model.replaceState(between.state);
       },
       {"Agent is asking, Asker a", "Agent is asking, Asker b", "Agent is asking, Asker c"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_TRUE(waitUntil([&] { return counted() == step.order; }, 3000)) << ::testing::PrintToString(counted());
  }
}

}  // namespace
}  // namespace orvane
