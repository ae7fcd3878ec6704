// The inbox's fields in a real window, keys and clicks as the window gets
// them, time on a manual clock: each field shows and sends its own card's
// text; a kept text is a field whose keys reach no card; the keys come back
// to the field that had them when the window opens again; and nothing a
// kept text's keys or buttons do leaves a QML warning or brings the app
// down (the test main fails a test on any QML warning).
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/inbox/tests/gui/hosted_inbox.h"
#include "Orvane/inbox/tests/inbox_support.h"
#include "Orvane/tests/support/xdotool.h"

namespace orvane {
namespace {

using namespace kelvo;
using namespace inbox_testing;

const char* kSummary = "Fixed the crash.\n\nNext steps:\n- Add a test for empty input";

FleetState twoResultsAndAQuestion() {
  Fleet fleet;
  fleet.question("a", {ChoiceReply{}, ChoiceMarkDone{}}, 300, true)
      .question("p", {ChoiceAllowOnce{}, ChoiceDeny{}}, 200, false, QuestionKindPermission{"Write", std::nullopt})
      .result("x", 90, kSummary)
      .result("y", 100, kSummary);
  return fleet.state;
}

QString shown(ManualInbox& inbox, const char* field) {
  QQuickItem* item = findItem(inbox.hosted->window.contentItem(), field);
  return item ? item->property("text").toString() : QString("(no field)");
}

void clickInto(ManualInbox& inbox, const char* name) {
  QQuickItem* item = findItem(inbox.hosted->window.contentItem(), name);
  ASSERT_TRUE(item && item->isVisible()) << name;
  const QPoint at = item->mapToScene(QPointF(item->width() - 8, item->height() / 2)).toPoint();
  QTest::mouseClick(&inbox.hosted->window, Qt::LeftButton, Qt::NoModifier, at);
  inbox.settle();
}

// The inbox up, 1 on its first card: the keys in that card's Reply field.
void replyOnTheFirstCard(ManualInbox& inbox) {
  ASSERT_TRUE(inbox.up()) << inbox.hosted->errors;
  inbox.settle();
  inbox.type("1");
  ASSERT_EQ(inbox.focused(), "replyField");
}

// R on X, text typed, away to Y by each way there is, R on Y: Y's field is
// empty, and what is typed there goes to Y alone; X's text waits for X.
TEST(InboxFieldsGui, TheContinueFieldShowsAndSendsOnlyItsOwnCardsText) {
  ORVANE_REQUIRE_X_KEYS();
  struct Case {
    std::string how;
    std::function<void(ManualInbox&)> toY;
  };
  const std::vector<Case> cases = {
      {"Escape, j", [](ManualInbox& i) { i.key(Qt::Key_Escape), i.type("j"); }},
      {"Escape, Down", [](ManualInbox& i) { i.key(Qt::Key_Escape), i.key(Qt::Key_Down); }},
      {"Tab, j", [](ManualInbox& i) { i.key(Qt::Key_Tab), i.type("j"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ManualInbox inbox(twoResultsAndAQuestion());
    // A question's Reply text stays on its card.
    ASSERT_NO_FATAL_FAILURE(replyOnTheFirstCard(inbox));
    inbox.type("use port");
    inbox.key(Qt::Key_Escape);
    inbox.type("jj");
    ASSERT_EQ(inbox.controller->currentRowText(), "r:x:t1");
    inbox.type("r");
    ASSERT_EQ(inbox.focused(), "continueField");
    EXPECT_EQ(shown(inbox, "continueField"), "") << "not the question's text";
    inbox.type("fix the top tests");
    c.toY(inbox);
    ASSERT_EQ(inbox.controller->currentRowText(), "r:y:t1");
    inbox.type("r");
    ASSERT_EQ(inbox.focused(), "continueField");
    EXPECT_EQ(shown(inbox, "continueField"), "") << "not X's text";
    inbox.type(" now");
    inbox.key(Qt::Key_Return);
    const auto asks = inbox.sent<RequestAsk>();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0]._0.text, "now");
    EXPECT_EQ(asks[0]._0.target, AgentID("y"));
    EXPECT_EQ(inbox.controller->draft("a:x"), "fix the top tests");
    EXPECT_EQ(inbox.controller->draft("q:a"), "use port");
  }
}

// Once its hold has ended, a click into the kept text and the keys of the
// cards typed there: nothing acts on a card, however long the pause; Escape
// goes back to the cards.
TEST(InboxFieldsGui, KeysTypedIntoAKeptTextReachNoCard) {
  ORVANE_REQUIRE_X_KEYS();
  ManualInbox inbox(twoResultsAndAQuestion());
  ASSERT_NO_FATAL_FAILURE(replyOnTheFirstCard(inbox));
  inbox.type("use port");
  inbox.fold(EventAgentRemoved{AgentID("qa-a")});
  inbox.settle();
  ASSERT_EQ(inbox.focused(), "keptField");
  inbox.key(Qt::Key_Escape);
  ASSERT_NE(inbox.focused(), "keptField");
  const QString selected = inbox.controller->currentRowText();
  clickInto(inbox, "keptField");
  ASSERT_EQ(inbox.focused(), "keptField");
  for (const char* typed : {"1", "e", "r", "2", "j", " ", "k"}) {
    inbox.ground.clock.advance(seconds(2));
    inbox.type(typed);
  }
  inbox.key(Qt::Key_Return);
  EXPECT_TRUE(inbox.sent<RequestAnswer>().empty());
  EXPECT_TRUE(inbox.sent<RequestSeen>().empty());
  EXPECT_FALSE(inbox.controller->continuing());
  EXPECT_EQ(inbox.controller->currentRowText(), selected);
  EXPECT_EQ(inbox.focused(), "keptField");
  inbox.key(Qt::Key_Escape);
  EXPECT_NE(inbox.focused(), "keptField");
  inbox.type("2");
  ASSERT_EQ(inbox.sent<RequestAnswer>().size(), 1u) << "the cards have the keys again";
}

// Closed and opened again with the keys in a field: they are in it again,
// its caret after the text, and what is typed on goes into it.
TEST(InboxFieldsGui, AReopenGivesTheKeysBackToTheField) {
  ORVANE_REQUIRE_X_KEYS();
  struct Case {
    std::string how;
    std::string open;  // the keys that open the field
    const char* field;
    std::string owner;
  };
  const std::vector<Case> cases = {
      {"a Reply field", "1", "replyField", "q:a"},
      {"the continue field", "jjr", "continueField", "a:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ManualInbox inbox(twoResultsAndAQuestion());
    ASSERT_TRUE(inbox.up()) << inbox.hosted->errors;
    inbox.settle();
    inbox.type(c.open);
    ASSERT_EQ(inbox.focused(), c.field);
    inbox.type("yes, use port");
    inbox.hosted->window.hide();
    inbox.settle();
    ASSERT_TRUE(inbox.hosted->activate());
    inbox.settle();
    ASSERT_TRUE(waitUntil([&] { return inbox.focused() == c.field; }, 2000)) << inbox.focused();
    inbox.type(" 8080 e");
    EXPECT_EQ(inbox.controller->draft(c.owner), "yes, use port 8080 e");
    EXPECT_TRUE(inbox.sent<RequestAnswer>().empty());
    EXPECT_TRUE(inbox.sent<RequestSeen>().empty());
  }
}

// A kept text with nothing typed, or with text, let go by each key and
// button it has: no warning, no crash, the keys back on the cards.
TEST(InboxFieldsGui, AKeptTextLetGoLeavesNoWarning) {
  ORVANE_REQUIRE_X_KEYS();
  struct Case {
    std::string how;
    std::string typed;
    std::function<void(ManualInbox&)> letGo;
  };
  const std::vector<Case> cases = {
      {"Escape, nothing typed", "", [](ManualInbox& i) { i.key(Qt::Key_Escape); }},
      {"Tab, Escape, nothing typed", "",
       [](ManualInbox& i) {
         i.key(Qt::Key_Tab);
         i.key(Qt::Key_Escape);
       }},
      {"Tab, Tab, nothing typed", "",
       [](ManualInbox& i) {
         i.key(Qt::Key_Tab);
         i.key(Qt::Key_Tab);
       }},
      {"Put away", "use port", [](ManualInbox& i) { clickInto(i, "putAwayButton"); }},
      {"Delete", "use port", [](ManualInbox& i) { i.key(Qt::Key_Delete); }},
      {"Escape, then Put away", "use port",
       [](ManualInbox& i) {
         i.key(Qt::Key_Escape);
         clickInto(i, "putAwayButton");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ManualInbox inbox(twoResultsAndAQuestion());
    ASSERT_NO_FATAL_FAILURE(replyOnTheFirstCard(inbox));
    inbox.type(c.typed);
    inbox.fold(EventAgentRemoved{AgentID("qa-a")});
    inbox.settle();
    ASSERT_EQ(inbox.focused(), "keptField");
    c.letGo(inbox);
    inbox.settle();
    EXPECT_FALSE(inbox.controller->keysHeld());
    EXPECT_NE(inbox.focused(), "keptField");
    if (!c.typed.empty()) {
      EXPECT_TRUE(inbox.controller->kept().empty());
    }
    inbox.type("2");
    EXPECT_EQ(inbox.sent<RequestAnswer>().size(), 1u) << "the cards have the keys again";
  }
}

}  // namespace
}  // namespace orvane
