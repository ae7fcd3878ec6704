// The inbox as people type and switch: keys on the X server while cards
// arrive, leave and come back from an undo, and while the user goes to
// another window and back. What the user hears (the focused card) and what
// the keys act on (the selected card) are one card throughout, and what is
// typed for a card reaches that card.
#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <gtest/gtest.h>

#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/inbox/inbox_format.h"
#include "Orvane/inbox/tests/gui/hosted_inbox.h"
#include "Orvane/inbox/tests/inbox_support.h"
#include "Orvane/tests/support/xdotool.h"
#include "testing/fake_daemon.h"

namespace orvane {
namespace {

using namespace kelvo;
using namespace inbox_testing;

std::string focusedName(QQuickWindow& window) {
  QQuickItem* item = window.activeFocusItem();
  QAccessibleInterface* a = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
  return a ? a->text(QAccessible::Name).toStdString() : std::string();
}

// The card a screen reader would read now is the card the keys act on.
std::string selectedLabel(const InboxController& controller) {
  const InboxItem* item = controller.current();
  return item ? inbox::cardLabel(*item) : std::string();
}

// Another program's window the user switches to, as a click there would.
struct OtherWindow {
  OtherWindow() {
    window.setTitle("Another program");
    window.resize(300, 200);
    window.show();
  }
  bool activate() {
    return waitUntil([&] { return window.isExposed(); }) &&
           testing::xdotoolWhileDrawing({"search", "--sync", "--name", "Another program", "windowactivate", "--sync"});
  }
  QQuickWindow window;
};

// "use port" typed in a card's Reply field, a switch to another window and
// back, " 8080" and Return: the whole reply reaches the agent.
TEST(InboxTypingGui, AWindowSwitchKeepsTheReplyField) {
  ORVANE_REQUIRE_X_KEYS();
  AskingAgents agents;
  ASSERT_TRUE(agents.up()) << agents.hosted.errors;
  const AgentID asker = agents.start("ask back about the port");
  const std::string row = agents.cardOf(asker, 60000, "q:");
  ASSERT_FALSE(row.empty()) << "no question back";
  QTest::qWait(1100);  // a card that came by itself takes keys once it has shown
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "1"}));
  ASSERT_TRUE(waitUntil([&] { return agents.focused() == "replyField"; }, 10000)) << agents.focused();
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"type", "--delay", "30", "use port"}));
  ASSERT_TRUE(waitUntil([&] { return agents.controller.draft(row) == "use port"; }, 10000))
      << row << ": " << agents.controller.draft(row) << " / " << agents.controller.reply();

  OtherWindow other;
  ASSERT_TRUE(other.activate());
  ASSERT_TRUE(waitUntil([&] { return !agents.hosted.window.isActive(); }, 10000));
  QTest::qWait(300);
  ASSERT_TRUE(agents.hosted.activate());
  ASSERT_TRUE(waitUntil([&] { return agents.focused() == "replyField"; }, 10000)) << agents.focused();
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"type", "--delay", "30", " 8080"}));
  // The answer waits out its undo window in the fleet: what it says, as it
  // is queued.
  const QuestionID question(row.substr(2));
  std::optional<std::string> sent;
  QObject::connect(&agents.model, &AppModel::stateChanged, &agents.controller, [&] {
    if (auto queued = agents.model.state().pending.find(question); queued != agents.model.state().pending.end())
      sent = queued->second.answer.text.value_or("");
  });
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "Return"}));
  ASSERT_TRUE(waitUntil([&] { return sent.has_value(); }, 30000))
      << "nothing was sent; the draft is " << agents.controller.draft(row);
  EXPECT_EQ(*sent, "use port 8080");
}

// A sentence typed into a card's Reply field while cards arrive above it,
// leave above it and the fleet is sent afresh: every key lands in the
// field, none acts on a card.
TEST(InboxTypingGui, TypingGoesOnWhileRowsComeAndGoAroundTheField) {
  ORVANE_REQUIRE_X_KEYS();
  PlayedDaemon played;
  ASSERT_TRUE(played.up());
  AppModel& model = played.model;
  auto& ground = played.ground;
  Fleet fleet;
  fleet.question("top", {ChoiceAllowOnce{}, ChoiceDeny{}}, 300, false, QuestionKindPermission{"Write", std::nullopt})
      .question("mid", {ChoiceAllowOnce{}, ChoiceDeny{}}, 200, false, QuestionKindPermission{"Bash", std::nullopt})
      .question("a", {ChoiceReply{}, ChoiceMarkDone{}}, 100, true)
      .result("r1", 50);
  fleet.state.seq = 1;
  model.replaceState(fleet.state);
  InboxController controller(model, ground.clock, [](const std::string&) {});
  HostedView hosted(controller, ground.clock);
  ASSERT_TRUE(hosted.view) << hosted.errors;
  ASSERT_TRUE(hosted.activate());
  controller.select("q:a");
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "1"}));
  auto focused = [&] {
    QQuickItem* item = hosted.window.activeFocusItem();
    return item ? item->objectName().toStdString() : std::string();
  };
  ASSERT_TRUE(waitUntil([&] { return focused() == "replyField"; }, 10000)) << focused();

  int64_t seq = 1;
  auto fold = [&](Event event) { model.apply(FrameEvent{Envelope{++seq, 0, std::move(event)}}); };
  QTimer::singleShot(250, &controller, [&] {
    fold(EventAnswerQueued{PendingAnswer{Answer{QuestionID("top"), ChoiceAllowOnce{}, std::nullopt}, 0}});
  });
  QTimer::singleShot(600, &controller, [&] {
    fold(EventQuestionOpened{Question(QuestionID("z"), AgentID("r1"), std::nullopt,
                                      QuestionKindPermission{"Read", std::nullopt}, UntrustedText("cat notes"),
                                      {ChoiceAllowOnce{}, ChoiceDeny{}}, false, fleet_testing::kNow - 900)});
  });
  QTimer::singleShot(950, &controller, [&] { fold(EventAgentRemoved{AgentID("qa-mid")}); });
  QTimer::singleShot(1300, &controller, [&] {
    FleetState again = model.state();
    again.seq = ++seq;
    model.replaceState(again);
  });
  const std::string sentence = "the cache goes to disk, keep 1 copy";
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"type", "--delay", "50", QString::fromStdString(sentence)}));
  QTest::qWait(300);
  EXPECT_EQ(controller.draft("q:a"), sentence);
  EXPECT_EQ(focused(), "replyField");
  EXPECT_TRUE(testing::requestsOf<RequestAnswer>(played.daemon).empty()) << "a typed key answered a card";
  EXPECT_FALSE(controller.keysHeld());
}

// The inbox closed with text in a Reply field and opened again: the keys
// are back in the field, its caret after the text, and what is typed on
// goes there; Escape then leaves it for the selected card, said as a card.
TEST(InboxTypingGui, ReopenedTheInboxGivesTheKeysBackToTheField) {
  ORVANE_REQUIRE_X_KEYS();
  QAccessible::setActive(true);
  PlayedDaemon played;
  ASSERT_TRUE(played.up());
  AppModel& model = played.model;
  auto& ground = played.ground;
  Fleet fleet;
  fleet.question("p", {ChoiceAllowOnce{}, ChoiceDeny{}}, 300, false, QuestionKindPermission{"Write", std::nullopt})
      .question("a", {ChoiceReply{}, ChoiceMarkDone{}}, 100, true);
  fleet.state.seq = 1;
  model.replaceState(fleet.state);
  InboxController controller(model, ground.clock, [](const std::string&) {});
  HostedView hosted(controller, ground.clock);
  ASSERT_TRUE(hosted.view) << hosted.errors;
  auto focused = [&] {
    QQuickItem* item = hosted.window.activeFocusItem();
    return item ? item->objectName().toStdString() : std::string();
  };
  ASSERT_TRUE(hosted.activate());
  controller.select("q:a");
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "1"}));
  ASSERT_TRUE(waitUntil([&] { return focused() == "replyField"; }, 10000)) << focused();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(testing::xdotoolWhileDrawing({"type", "--delay", "30", round == 2 ? "e 1" : "half"}));
    hosted.window.hide();
    ASSERT_TRUE(waitUntil([&] { return !hosted.window.isVisible(); }));
    QTest::qWait(100 * round);
    ASSERT_TRUE(hosted.activate());
    EXPECT_TRUE(waitUntil([&] { return focused() == "replyField"; }, 10000)) << "the focus is on " << focused();
    EXPECT_TRUE(controller.replying());
  }
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"type", "--delay", "30", "!"}));
  ASSERT_TRUE(waitUntil([&] { return controller.draft("q:a") == "halfhalfe 1!"; }, 10000))
      << "each round typed on after the text: " << controller.draft("q:a");
  EXPECT_TRUE(testing::requestsOf<RequestAnswer>(played.daemon).empty()) << "a typed key answered a card";
  ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "Escape"}));
  EXPECT_TRUE(waitUntil([&] { return focusedName(hosted.window) == "Agent is asking, Asker a"; }, 10000))
      << "the focus is on \"" << focusedName(hosted.window) << "\"";
}

// Three permission cards from the real daemon: answer, take it back, move,
// answer, take back, move, deny. After each key the card that has the
// focus (what a screen reader reads) is the card the next key acts on, and
// the deny goes to the card that was read.
TEST(InboxTypingGui, TheFocusedCardIsTheCardTheKeysActOnThroughUndos) {
  ORVANE_REQUIRE_X_KEYS();
  QAccessible::setActive(true);
  AskingAgents agents;
  ASSERT_TRUE(agents.up()) << agents.hosted.errors;
  std::vector<AgentID> writers;
  for (const char* task : {"run the tests of one", "run the tests of two", "run the tests of three"}) {
    writers.push_back(agents.start(task));
    ASSERT_EQ(agents.cardOf(writers.back()).rfind("q:", 0), 0u) << "no leave asked for " << task;
  }
  ASSERT_TRUE(waitUntil([&] { return agents.controller.items().size() == 3; }, 30000));
  QTest::qWait(1100);
  QQuickWindow& window = agents.hosted.window;
  auto agree = [&](const std::string& when) {
    EXPECT_TRUE(waitUntil(
        [&] {
          return !selectedLabel(agents.controller).empty() && focusedName(window) == selectedLabel(agents.controller);
        },
        10000))
        << when << ": the focus is on \"" << focusedName(window) << "\", the keys act on \""
        << selectedLabel(agents.controller) << "\"";
    QTest::qWait(200);
  };
  agree("at the start");
  auto pending = [&] { return agents.model.state().pending.size(); };
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "1"}));
    ASSERT_TRUE(waitUntil([&] { return pending() == 1 && agents.controller.items().size() == 2; }, 30000));
    agree("after 1");
    ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "ctrl+z"}));
    ASSERT_TRUE(waitUntil([&] { return pending() == 0 && agents.controller.items().size() == 3; }, 30000));
    agree("after Ctrl+Z");
    ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "j"}));
    agree("after j");
  }
  // Two denies in a row: each goes to the card that was read before it.
  for (size_t denied = 1; denied <= 2; ++denied) {
    const std::string heard = focusedName(window);
    const InboxItem* target = agents.controller.current();
    ASSERT_TRUE(target);
    const QuestionID question(target->id().substr(2));
    ASSERT_TRUE(testing::xdotoolWhileDrawing({"key", "2"}));
    ASSERT_TRUE(waitUntil([&] { return pending() == denied; }, 30000));
    ASSERT_TRUE(agents.model.state().pending.contains(question))
        << "the deny went to another card than \"" << heard << "\"";
    EXPECT_TRUE(std::holds_alternative<ChoiceDeny>(agents.model.state().pending.at(question).answer.choice));
    agree("after 2");
  }
}

}  // namespace
}  // namespace orvane
