// A long inbox read through faster than its scroll animates: j typed on the
// X server every few milliseconds through 200 cards of different heights
// (short and long summaries, questions with details). Once the keys stop,
// the selection has caught up with them and the selected card is in view.
#include <QMetaObject>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/inbox/tests/gui/inbox_window.h"
#include "Orvane/inbox/tests/inbox_support.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/theme/theme.h"
#include "testing/component.h"

namespace orvane {
namespace {

using namespace kelvo;
using namespace inbox_testing;

// Cards of three heights, so the rows that the view makes while it scrolls
// move the rows after them.
FleetState longInbox(int cards) {
  Fleet fleet;
  for (int i = 0; i < cards; ++i) {
    const std::string id = "c" + std::to_string(1000 + i);
    if (i % 7 == 3) {
      fleet.question(id, {ChoiceReply{}, ChoiceMarkDone{}}, 100000 - i, true, QuestionKindAgentAsked{},
                     "Which of these should go first?\n- the parser\n- the cache\n- the upload path");
    } else {
      std::string summary = "Fixed it.";
      if (i % 3 == 1) {
        summary = "Rewrote the retry loop around the upload path so that a dropped connection resumes.\n\n";
        for (int line = 0; line < 12; ++line) summary += "Line " + std::to_string(line) + " of the report.\n";
        summary += "\nNext steps:\n- Add a test for empty input\n- Release 1.2.2";
      }
      fleet.result(id, i, summary);
    }
  }
  fleet.state.seq = 1;
  return fleet.state;
}

// Where the row's card lies in the list's visible area: (top, bottom) in the
// list's coordinates, or nothing when the row has no card made.
std::optional<std::pair<qreal, qreal>> shownAt(QQuickItem* list, int row) {
  QQuickItem* card = nullptr;
  QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, card), Q_ARG(int, row));
  if (!card) return std::nullopt;
  const QRectF at = card->mapRectToItem(list, QRectF(0, 0, card->width(), card->height()));
  return std::make_pair(at.top(), at.bottom());
}

TEST(InboxScrollGui, TheSelectedCardIsInViewOnceFastKeysStop) {
  ORVANE_REQUIRE_X_KEYS();
  testing::ModelServices<QtClock> ground;
  AppModel model(ground.daemonThereServices());
  constexpr int kCards = 200;
  model.replaceState(longInbox(kCards));
  InboxController controller(model, ground.clock, [](const std::string&) {});
  ASSERT_EQ(controller.rows().count(), kCards);

  Theme theme;
  QQmlEngine qml;
  QString error;
  const std::unique_ptr<QQuickWindow> window = showInboxWindow(qml, controller, theme, "Long inbox under test", error);
  ASSERT_TRUE(window) << error.toStdString();
  ASSERT_TRUE(waitUntil([&] { return window->isExposed(); }));
  ASSERT_TRUE(testing::xdotoolWhileDrawing(
      {"search", "--sync", "--name", "Long inbox under test", "windowactivate", "--sync"}, 10000));
  ASSERT_TRUE(waitUntil([&] { return window->isActive(); }));
  auto* list = window->findChild<QQuickItem*>("cards");
  ASSERT_TRUE(list);

  // Down through every card and beyond, then back up to the top: each key
  // 15 ms after the last, faster than a scroll animates.
  struct Run {
    const char* key;
    int presses;
    int lands;  // the row selected at the end
  };
  for (const Run& run : {Run{"j", kCards + 5, kCards - 1}, Run{"k", kCards + 5, 0}}) {
    SCOPED_TRACE(run.key);
    QStringList args{"key", "--delay", "15"};
    for (int i = 0; i < run.presses; ++i) args << run.key;
    ASSERT_TRUE(testing::xdotoolWhileDrawing(args, 60000));
    const std::string lands = controller.rows().rows()[static_cast<size_t>(run.lands)].id;
    EXPECT_TRUE(waitUntil([&] { return controller.currentRowText().toStdString() == lands; }, 1000))
        << "the selection lags behind the keys: it is on row "
        << controller.rows().indexOf(controller.currentRowText().toStdString());
    // The quick scroll ends with the card whole inside the list, and it
    // stays there. A loaded machine may draw the scroll's frames late: the
    // wait is for the place, not for a time.
    auto whole = [&] {
      const auto at = shownAt(list, run.lands);
      return at && at->first >= -0.5 && at->second <= list->height() + 0.5;
    };
    EXPECT_TRUE(waitUntil(whole, 5000));
    QTest::qWait(300);
    const auto at = shownAt(list, run.lands);
    ASSERT_TRUE(at) << "the selected card is not even made";
    EXPECT_GE(at->first, -0.5) << "the selected card starts above the view";
    EXPECT_LE(at->second, list->height() + 0.5) << "the selected card ends below the view";
  }
}

}  // namespace
}  // namespace orvane
