// The inbox controller over the app's model, connected to a daemon played by
// the test (testing/fake_daemon.h), with time on a manual clock. Fleet
// changes are folded into the model as the connection would fold them.
#include "Orvane/inbox/inbox_controller.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Orvane/inbox/inbox_format.h"
#include "Orvane/inbox/tests/inbox_support.h"
#include "Orvane/tests/support/model_services.h"
#include "testing/fake_daemon.h"

namespace orvane {
namespace {

using namespace kelvo;
using namespace inbox_testing;
using kelvo::testing::FakeDaemon;
using testing::requestsOf;
namespace fs = std::filesystem;

class InboxControllerTest : public ::testing::Test, public testing::ModelServices<> {
 protected:
  InboxControllerTest() : ModelServices(kNow) {
    AppModel::Services services = modelServices();
    services.makeSupervision = [] { return std::make_unique<NoSupervision>(); };
    model = std::make_unique<AppModel>(std::move(services));
    daemon = std::make_unique<FakeDaemon>((dir / "kelvod.sock").string());
    daemon->setAnswer([this](const Request& r) -> std::optional<Reply> {
      if (std::holds_alternative<RequestSessions>(r)) return ReplySessions{daemonSessions};
      if (std::holds_alternative<RequestAdopt>(r)) return adoptReply;
      if (std::holds_alternative<RequestAsk>(r)) return askReply;
      if (auto* a = std::get_if<RequestAnswer>(&r)) return answerReply(a->_0);
      return ReplyOk{};
    });
    EXPECT_TRUE(testing::startConnected(*model));
    controller = std::make_unique<InboxController>(*model, clock, [this](const std::string& d) { opened.push_back(d); });
  }

  ~InboxControllerTest() override {
    controller.reset();
    model.reset();
  }

  void load(const FleetState& state) { model->replaceState(state); }
  void fold(Event event) { model->apply(FrameEvent{Envelope{++seq, kNow, std::move(event)}}); }
  void show(std::vector<DiscoveredSession> list = {}) {
    daemonSessions = std::move(list);
    const size_t before = requestsOf<RequestSessions>(*daemon).size();
    controller->show();
    ASSERT_TRUE(waitUntil([&] { return requestsOf<RequestSessions>(*daemon).size() > before; }));
    ASSERT_TRUE(waitUntil([&] { return controller->running() == 0; }));
  }
  bool press(const QString& text, int key = 0, int mods = 0, bool repeat = false) {
    if (key == 0 && text.size() == 1) key = text.at(0).toUpper().unicode();
    return controller->key(key, mods, text, repeat);
  }
  bool pressKey(int key, int mods = 0) { return controller->key(key, mods, {}, false); }
  std::string currentRow() const { return controller->currentRowText().toStdString(); }
  void settle() { ASSERT_TRUE(waitUntil([&] { return controller->running() == 0; })); }
  std::vector<std::string> rowIds() const {
    std::vector<std::string> out;
    for (const auto& row : controller->rows().rows()) out.push_back(row.id);
    return out;
  }

  // The requests of this kind since the last `markRequests`.
  template <class Case>
  std::vector<Case> since() const {
    std::vector<Case> out;
    const auto all = daemon->requests();
    for (size_t i = mark; i < all.size(); ++i)
      if (auto* c = std::get_if<Case>(&all[i])) out.push_back(*c);
    return out;
  }
  void markRequests() { mark = daemon->requests().size(); }
  // Since `markRequests`: nothing answered, cleared, opened or continued.
  void expectNoCardActed() {
    settle();
    EXPECT_TRUE(since<RequestAnswer>().empty());
    EXPECT_TRUE(since<RequestSeen>().empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(controller->continuing());
  }
  // A question that takes a reply ("q:a"), a leave asked to write ("q:p")
  // and a result with next steps ("r"), shown afresh, nothing selected.
  void askerWriterAndResult() {
    Fleet fleet;
    fleet.question("a", {ChoiceReply{}, ChoiceMarkDone{}}, 30, true)
        .question("p", {ChoiceAllowOnce{}, ChoiceDeny{}}, 20, false, QuestionKindPermission{"Write", std::nullopt})
        .result("r", 5, "Done.\n\nNext steps:\n- Add a test\n- Update the README");
    showAfresh(fleet);
  }
  // The fleet loaded and the window shown afresh, nothing selected.
  void showAfresh(Fleet& fleet) {
    fleet.state.seq = ++seq;
    load(fleet.state);
    controller->setSelected(std::nullopt);
    show();
    markRequests();
  }

  std::unique_ptr<AppModel> model;
  std::unique_ptr<FakeDaemon> daemon;
  std::unique_ptr<InboxController> controller;
  std::vector<DiscoveredSession> daemonSessions;
  Reply adoptReply = ReplyAgent{AgentID("adopted")};
  Reply askReply = ReplyAsked{AgentID("adopted"), RoutePlan(RouteUnavailable{"x"})};
  std::function<Reply(const Answer&)> answerReply = [](const Answer&) -> Reply { return ReplyOk{}; };
  std::vector<std::string> opened;
  int64_t seq = 100;
  size_t mark = 0;
};

// ---- rows

TEST_F(InboxControllerTest, RowsFollowTheInboxOrderThenWorkingThenTheShownSessions) {
  Fleet fleet;
  fleet.question("q-new", {ChoiceAllowOnce{}}, 10)
      .question("q-old", {ChoiceAllowOnce{}}, 500)
      .result("r-old", 900)
      .result("r-new", 20)
      .working("w-late", 300)
      .working("w-fresh", 5);
  fleet.state.seq = seq;
  load(fleet.state);
  show(sessions(6));
  EXPECT_EQ(rowIds(), (std::vector<std::string>{"q:q-old", "q:q-new", "r:r-new:t1", "r:r-old:t1", "w:w-fresh",
                                                "w:w-late", "s:claude-code:s1", "s:claude-code:s2", "s:claude-code:s3",
                                                "s:claude-code:s4", "s:claude-code:s5"}));
  EXPECT_EQ(controller->rowIDs().size(), 9u) << "working rows are not selectable";

  // With the inbox emptied only three sessions are rows: a selected fourth
  // stops being one, and then nothing is current.
  controller->select("s:claude-code:s4");
  EXPECT_EQ(currentRow(), "s:claude-code:s4");
  FleetState empty;
  empty.seq = ++seq;
  load(empty);
  EXPECT_EQ(rowIds(), (std::vector<std::string>{"s:claude-code:s1", "s:claude-code:s2", "s:claude-code:s3"}));
  EXPECT_FALSE(controller->current());
  EXPECT_FALSE(controller->currentSession());
  EXPECT_EQ(currentRow(), "");
}

TEST_F(InboxControllerTest, ATerminalSessionRowIsReadAsACard) {
  show({session("s1", (dir / "home" / "src" / "app").string(), "Tidy the import order")});
  const InboxRows& rows = controller->rows();
  const QModelIndex row = rows.index(0);
  EXPECT_EQ(rows.data(row, InboxRows::LabelRole), "Terminal session, Claude, Tidy the import order");
  EXPECT_EQ(rows.data(row, InboxRows::SpokenRole),
            "In ~/src/app, active 10 minutes ago. Press R to continue it here, O to open its folder.");
}

TEST_F(InboxControllerTest, APushedEventUpdatesRowsInPlace) {
  Fleet fleet;
  fleet.question("q1", {ChoiceAllowOnce{}, ChoiceDeny{}}, 30).question("q2", {ChoiceAllowOnce{}}, 20).result("r1", 5);
  fleet.state.seq = seq;
  load(fleet.state);
  QSignalSpy resets(&controller->rows(), &QAbstractItemModel::modelReset);
  QSignalSpy removed(&controller->rows(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&controller->rows(), &QAbstractItemModel::rowsInserted);
  QSignalSpy changed(&controller->rows(), &QAbstractItemModel::dataChanged);
  fold(EventAnswerQueued{PendingAnswer{Answer{QuestionID("q1"), ChoiceAllowOnce{}, std::nullopt}, kNow + 2}});
  EXPECT_EQ(rowIds(), (std::vector<std::string>{"q:q2", "r:r1:t1"}));
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(inserted.count(), 0);
  fold(EventAnswerUndone{QuestionID("q1")});
  EXPECT_EQ(rowIds(), (std::vector<std::string>{"q:q1", "q:q2", "r:r1:t1"}));
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(resets.count(), 0);

  // Unchanged cards are kept across events; one whose agent changed in place
  // (same row id) gets the new item and a dataChanged of all its roles.
  changed.clear();
  fold(EventQuestionOpened{Question(QuestionID("q3"), AgentID("qa-q2"), std::nullopt, QuestionKindAgentAsked{},
                                    UntrustedText("And?"), {ChoiceAllowOnce{}}, false, kNow)});
  EXPECT_EQ(rowIds(), (std::vector<std::string>{"q:q1", "q:q2", "q:q3", "r:r1:t1"}));
  ASSERT_EQ(controller->items().size(), 4u);
  EXPECT_EQ(controller->items()[1].agent().updatedAt, kNow);
  EXPECT_EQ(controller->items()[1], model->state().inbox()[1]);
  std::vector<int> changedRows;
  for (const auto& signal : changed)
    if (signal.at(2).value<QList<int>>().isEmpty()) changedRows.push_back(signal.at(0).toModelIndex().row());
  EXPECT_EQ(changedRows, std::vector<int>{1});
  EXPECT_EQ(resets.count(), 0);
}

// The row ids a view holds when it follows only the model's signals.
class RowMirror {
 public:
  explicit RowMirror(const InboxRows& rows) : rows_(rows) {
    for (const auto& row : rows.rows()) {
      captions_[row.id] = caption(static_cast<int>(ids_.size()));
      ids_.push_back(row.id);
    }
    QObject::connect(&rows, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int first, int last) {
      for (int i = first; i <= last; ++i) ids_.insert(ids_.begin() + i, idAt(i));
    });
    QObject::connect(&rows, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int first, int last) {
      ids_.erase(ids_.begin() + first, ids_.begin() + last + 1);
    });
    QObject::connect(&rows, &QAbstractItemModel::rowsMoved,
                     [this](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                       std::vector<std::string> moved(ids_.begin() + first, ids_.begin() + last + 1);
                       ids_.erase(ids_.begin() + first, ids_.begin() + last + 1);
                       if (to > first) to -= last - first + 1;
                       ids_.insert(ids_.begin() + to, moved.begin(), moved.end());
                     });
    QObject::connect(&rows, &QAbstractItemModel::dataChanged,
                     [this](const QModelIndex& from, const QModelIndex&, const QList<int>& roles) {
                       if (roles.isEmpty() || roles.contains(InboxRows::CaptionRole) ||
                           roles.contains(InboxRows::SectionEndRole))
                         captions_[ids_.at(static_cast<size_t>(from.row()))] = caption(from.row());
                     });
    QObject::connect(&rows, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int first, int last) {
      for (int i = first; i <= last; ++i) captions_[idAt(i)] = caption(i);
    });
  }
  const std::vector<std::string>& ids() const { return ids_; }
  // The caption of each row as last announced, and "|end" when it closed
  // its section.
  std::string captionOf(const std::string& id) const {
    auto it = captions_.find(id);
    return it == captions_.end() ? "" : it->second;
  }

 private:
  std::string idAt(int row) const {
    return rows_.data(rows_.index(row), InboxRows::RowIdRole).toString().toStdString();
  }
  std::string caption(int row) const {
    const QModelIndex at = rows_.index(row);
    return rows_.data(at, InboxRows::CaptionRole).toString().toStdString() +
           (rows_.data(at, InboxRows::SectionEndRole).toBool() ? "|end" : "");
  }
  const InboxRows& rows_;
  std::vector<std::string> ids_;
  std::map<std::string, std::string> captions_;
};

// Events are folded into the rows one agent at a time; after each, the rows
// are what the fleet's full inbox, its working agents and the shown sessions
// make, what a controller built afresh over the same state shows, and what
// a view following only the model's signals holds. Dates tie on purpose:
// two questions asked at once, two results ended at once, two agents
// working since the same moment.
TEST_F(InboxControllerTest, EachEventLeavesTheRowsAsAFullRecomputeMakesThem) {
  Fleet fleet = fleet_testing::startingFleet();
  fleet.state.seq = seq;
  load(fleet.state);
  show(sessions(6));
  QAbstractItemModelTester tester(&controller->rows(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  RowMirror mirror(controller->rows());

  auto check = [&] {
    const FleetState& state = model->state();
    std::vector<std::string> expected;
    for (const auto& item : state.inbox()) expected.push_back(item.id());
    const size_t cards = expected.size();
    for (const Agent* a : state.sortedAgents())
      if (a->phase() == AgentPhase::working) expected.push_back("w:" + a->id.rawValue);
    const size_t shown = cards > 0 ? 5 : 3;
    for (size_t i = 0; i < shown; ++i) expected.push_back("s:claude-code:s" + std::to_string(i + 1));
    EXPECT_EQ(rowIds(), expected);
    EXPECT_EQ(mirror.ids(), expected) << "the signals describe the change";
    EXPECT_TRUE(controller->items() == state.inbox()) << "the cards carry the current records";

    size_t at = 0;
    for (const auto& row : controller->rows().rows()) {
      const bool opens = at == cards || at == expected.size() - shown;
      const bool closesWorking = row.kind == InboxRow::Kind::working && at + 1 == expected.size() - shown;
      ++at;
      std::string caption;
      if (opens)
        caption = row.kind == InboxRow::Kind::working   ? "Working"
                  : row.kind == InboxRow::Kind::session ? "From your terminals"
                                                        : "";
      if (closesWorking) caption += "|end";
      EXPECT_EQ(mirror.captionOf(row.id), caption) << row.id;
      if (row.kind != InboxRow::Kind::working) continue;
      const Agent& a = state.agents.at(AgentID(row.id.substr(2)));
      const auto line = model->activity().find(a.id);
      EXPECT_EQ(row.activity,
                inbox::activityLine(
                    a, line == model->activity().end() ? std::nullopt : std::optional<std::string>(line->second)));
    }

    inbox::Counts counts;
    for (const auto& item : state.inbox())
      ++(std::holds_alternative<InboxItem::QuestionCase>(item.item) ? counts.need : counts.done);
    counts.working = state.count(AgentPhase::working);
    EXPECT_EQ(controller->summaryText().toStdString(), inbox::summary(counts));

    InboxController fresh(*model, clock);
    std::vector<std::string> freshIds;
    for (const auto& row : fresh.rows().rows()) freshIds.push_back(row.id);
    EXPECT_EQ(freshIds, std::vector<std::string>(expected.begin(), expected.end() - static_cast<long>(shown)));
    EXPECT_TRUE(fresh.items() == controller->items());
  };
  for (const auto& c : fleet_testing::pushedFrames()) {
    SCOPED_TRACE(c.what);
    ServerFrame frame = c.frame;
    if (auto* event = std::get_if<FrameEvent>(&frame)) event->_0.seq = ++seq;
    model->apply(std::move(frame));
    check();
  }

  // A snapshot replaces everything; the events after it fold into it.
  {
    SCOPED_TRACE("a snapshot, then an event");
    fleet.state.seq = ++seq;
    load(fleet.state);
    check();
    fold(EventAgentRemoved{AgentID("qa-q-a")});
    check();
  }
}

// ---- keys and selection

TEST_F(InboxControllerTest, KeysMoveWithoutWrappingAndTheSelectionFallsBackToTheFirstCard) {
  Fleet fleet;
  fleet.question("a", {ChoiceAllowOnce{}, ChoiceDeny{}}, 30).question("b", {ChoiceAllowOnce{}}, 20).result("c", 5);
  fleet.state.seq = seq;
  load(fleet.state);
  show();
  struct Step {
    std::function<bool()> act;
    bool handled;
    std::string current;
    std::string selected;
  };
  const std::vector<Step> steps = {
      {[] { return true; }, true, "q:a", ""},  // nothing selected: the first card is current
      {[&] { return press("j"); }, true, "q:b", "q:b"},
      {[&] { return pressKey(Qt::Key_Down); }, true, "r:c:t1", "r:c:t1"},
      {[&] { return press("j"); }, true, "r:c:t1", "r:c:t1"},  // no wrap
      {[&] { return press("j", 0, 0, true); }, false, "r:c:t1", "r:c:t1"},  // auto-repeat
      {[&] { return press("J", Qt::Key_J, Qt::ShiftModifier); }, false, "r:c:t1", "r:c:t1"},
      {[&] { return pressKey(Qt::Key_Up); }, true, "q:b", "q:b"},
      {[&] { return press("k"); }, true, "q:a", "q:a"},
      {[&] { return press("k"); }, true, "q:a", "q:a"},
      {[&] { return press("j"); }, true, "q:b", "q:b"},
      // The selected card leaves: the first card is current, `selected` stays.
      {[&] {
         fold(EventAnswerQueued{PendingAnswer{Answer{QuestionID("b"), ChoiceAllowOnce{}, std::nullopt}, kNow}});
         return true;
       },
       true, "q:a", "q:b"},
      {[&] { return press("j"); }, true, "r:c:t1", "r:c:t1"},
      {[&] { return pressKey(Qt::Key_Return); }, false, "r:c:t1", "r:c:t1"},
      {[&] { return pressKey(Qt::Key_Escape); }, false, "r:c:t1", "r:c:t1"},  // no toast
      {[&] { return press("\x1a", Qt::Key_Z, Qt::ControlModifier); }, true, "r:c:t1", "r:c:t1"},
      {[&] { return press("\x01", Qt::Key_A, Qt::ControlModifier); }, false, "r:c:t1", "r:c:t1"},
      {[&] { return press("x"); }, false, "r:c:t1", "r:c:t1"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].act(), steps[i].handled) << "step " << i;
    EXPECT_EQ(currentRow(), steps[i].current) << "step " << i;
    EXPECT_EQ(controller->selectedText().toStdString(), steps[i].selected) << "step " << i;
  }
  EXPECT_TRUE(requestsOf<RequestUndo>(*daemon).empty()) << "Ctrl+Z without a toast sends nothing";
}

TEST_F(InboxControllerTest, AnEmptyInboxHandlesOnlyTheActionKeys) {
  show();
  struct Case {
    QString text;
    int key;
    bool handled;
  };
  const std::vector<Case> cases = {{"j", Qt::Key_J, true},       {"k", Qt::Key_K, true},   {{}, Qt::Key_Down, true},
                                   {{}, Qt::Key_Up, true},       {"1", Qt::Key_1, false},  {"2", Qt::Key_2, false},
                                   {"3", Qt::Key_3, false},      {"r", Qt::Key_R, false},  {{}, Qt::Key_Return, false},
                                   {"e", Qt::Key_E, true},       {"o", Qt::Key_O, true}};
  for (const auto& c : cases) EXPECT_EQ(controller->key(c.key, 0, c.text, false), c.handled) << c.key;
  EXPECT_EQ(controller->selectedText(), "");
  EXPECT_TRUE(opened.empty());
}

TEST_F(InboxControllerTest, DigitsAnswerTheCurrentQuestionOrFocusItsReplyField) {
  Fleet fleet;
  fleet.question("q", {ChoiceMarkDone{}, ChoiceReply{}, ChoiceDeny{}}, 30, true);
  fleet.state.seq = seq;
  load(fleet.state);
  show();
  EXPECT_TRUE(press("2"));
  EXPECT_TRUE(controller->replying());
  EXPECT_TRUE(requestsOf<RequestAnswer>(*daemon).empty());
  // A key that reaches the list while the field has the keys (Qt moved
  // the focus) is typed into the field; it moves nothing.
  EXPECT_TRUE(press("j"));
  EXPECT_EQ(controller->draft("q:q"), "j");
  EXPECT_EQ(currentRow(), "q:q");
  controller->setReplying(false);

  EXPECT_TRUE(press("3"));
  settle();
  auto answers = requestsOf<RequestAnswer>(*daemon);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]._0, (Answer{QuestionID("q"), ChoiceDeny{}, std::nullopt}));
  ASSERT_TRUE(model->toast());
  EXPECT_EQ(controller->footerMode(), "toast");
  EXPECT_EQ(controller->footerText(), "Deny");

  // The countdown bar: full at first, half-way after half the window.
  EXPECT_DOUBLE_EQ(controller->toastBarWidth(), 80);
  clock.advance(seconds(1));
  EXPECT_DOUBLE_EQ(controller->toastBarWidth(), 40);
  EXPECT_TRUE(pressKey(Qt::Key_Escape));
  ASSERT_TRUE(waitUntil([&] { return requestsOf<RequestUndo>(*daemon).size() == 1; }));
  EXPECT_FALSE(model->toast());
  EXPECT_FALSE(press("4"));
}

TEST_F(InboxControllerTest, ARefusedAnswerShowsItsSentenceAndKeepsTheReply) {
  Fleet fleet;
  fleet.question("q", {ChoiceReply{}, ChoiceMarkDone{}}, 30, true);
  fleet.state.seq = seq;
  load(fleet.state);
  answerReply = [](const Answer&) -> Reply { return ReplyError{"Type a reply first.\x1b[2J"}; };
  controller->setReply("  ");
  EXPECT_FALSE(controller->optionEnabled("q:q", 1));
  EXPECT_TRUE(controller->optionEnabled("q:q", 2));
  controller->setReply("\n");
  EXPECT_TRUE(controller->optionEnabled("q:q", 1)) << "a line break is not blank for the button";
  controller->setReply("  yes ");
  controller->submitReply("q:q");
  settle();
  EXPECT_EQ(requestsOf<RequestAnswer>(*daemon).at(0)._0.text, "  yes ") << "sent as typed";
  EXPECT_EQ(controller->errorText(), "Type a reply first.");
  EXPECT_EQ(announcer.said.back(), "Type a reply first.") << "a screen reader hears it where the focus is";
  EXPECT_EQ(controller->reply(), "  yes ");
  announcer.said.clear();
  controller->submitReply("q:q");
  settle();
  EXPECT_EQ(announcer.said, std::vector<QString>{"Type a reply first."}) << "refused again, said again";

  answerReply = [](const Answer&) -> Reply { return ReplyOk{}; };
  controller->setReplying(true);
  controller->submitReply("q:q");
  settle();
  EXPECT_EQ(controller->errorText(), "");
  EXPECT_EQ(controller->reply(), "");
  EXPECT_FALSE(controller->replying());
  EXPECT_TRUE(controller->listFocused());
}

// An answer names its card, and is said before the card that takes the
// focus next: the daemon's event takes the card away before its reply
// comes, so the sentence is said as the card leaves, once.
TEST_F(InboxControllerTest, AnAnswerIsSaidWithItsCardBeforeTheNextCard) {
  Fleet fleet;
  fleet.question("d07", {ChoiceAllowOnce{}, ChoiceDeny{}}, 30, false, QuestionKindPermission{"Write", std::nullopt})
      .question("d08", {ChoiceAllowOnce{}, ChoiceDeny{}}, 20, false, QuestionKindPermission{"Write", std::nullopt});
  fleet.state.agents.at(AgentID("qa-d07")).title = "Create d07.txt";
  fleet.state.seq = seq;
  load(fleet.state);
  show();
  controller->setScreenReaderProbe([] { return false; });
  std::vector<size_t> saidWhenCurrentMoved;
  QObject::connect(controller.get(), &InboxController::currentChanged,
                   [&] { saidWhenCurrentMoved.push_back(announcer.said.size()); });
  announcer.said.clear();
  EXPECT_TRUE(press("2"));
  fold(EventAnswerQueued{PendingAnswer{Answer{QuestionID("d07"), ChoiceDeny{}, std::nullopt}, kNow + 2}});
  EXPECT_EQ(currentRow(), "q:d08");
  EXPECT_EQ(announcer.said, std::vector<QString>{"Denied: Create d07.txt. Ctrl+Z to undo."});
  EXPECT_EQ(saidWhenCurrentMoved, std::vector<size_t>{1}) << "said before the next card became current";
  settle();
  EXPECT_EQ(announcer.said.size(), 1u) << "the reply says it no more";
  EXPECT_EQ(controller->footerText(), "Deny") << "the toast shows the choice";

  // An answer made elsewhere (its notification) to the card on its way is
  // not this one's: said only when the daemon takes this one.
  fleet.state.seq = seq;
  load(fleet.state);
  controller->select("q:d07");  // picked: a card that came back by itself takes no key at first
  announcer.said.clear();
  EXPECT_TRUE(press("1"));
  fold(EventAnswerQueued{PendingAnswer{Answer{QuestionID("d07"), ChoiceDeny{}, std::nullopt}, kNow + 2}});
  EXPECT_TRUE(announcer.said.empty());
  settle();
  EXPECT_EQ(announcer.said, std::vector<QString>{"Allowed: Create d07.txt. Ctrl+Z to undo."});
}

// Once per run, with a screen reader listening, the first answer says where
// the undo window is made longer; without one nothing is spent.
TEST_F(InboxControllerTest, TheFirstAnswerHeardSaysWhereTheUndoWindowIsLengthened) {
  Fleet fleet;
  fleet.question("a", {ChoiceAllowOnce{}}, 30)
      .question("b", {ChoiceAllowOnce{}}, 20)
      .question("c", {ChoiceAllowOnce{}}, 10);
  fleet.state.seq = seq;
  load(fleet.state);
  bool reader = false;
  controller->setScreenReaderProbe([&] { return reader; });
  const QString tip = " An answer waits 2 seconds for Ctrl+Z. For longer, set the undo window in Settings, General.";
  struct Step {
    const char* row;
    bool reader;
    QString said;
  };
  const Step steps[] = {
      {"q:a", false, "Allowed: Asker a. Ctrl+Z to undo."},
      {"q:b", true, "Allowed: Asker b. Ctrl+Z to undo." + tip},
      {"q:c", true, "Allowed: Asker c. Ctrl+Z to undo."},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.row);
    reader = step.reader;
    controller->select(step.row);
    announcer.said.clear();
    EXPECT_TRUE(press("1"));
    settle();
    EXPECT_EQ(announcer.said, std::vector<QString>{step.said});
  }
}

// Ctrl+Z after the undo window has closed says so, instead of nothing;
// one inside the window takes the answer back, and after that nothing is
// left to say.
TEST_F(InboxControllerTest, ALateUndoSaysTheAnswerWasCarriedOut) {
  Fleet fleet;
  fleet.question("a", {ChoiceAllowOnce{}}, 30).question("b", {ChoiceAllowOnce{}}, 20);
  fleet.state.seq = seq;
  load(fleet.state);
  controller->setScreenReaderProbe([] { return false; });
  const auto ctrlZ = [&] { return press("\x1a", Qt::Key_Z, Qt::ControlModifier); };
  EXPECT_TRUE(ctrlZ()) << "nothing answered yet: consumed";
  EXPECT_FALSE(model->notice());

  controller->select("q:a");
  EXPECT_TRUE(press("1"));
  settle();
  ASSERT_TRUE(model->toast());
  clock.advance(seconds(1.9));
  EXPECT_TRUE(model->toast()) << "inside the window";
  clock.advance(seconds(0.1));
  ASSERT_TRUE(waitUntil([&] { return !model->toast(); }));
  announcer.said.clear();
  EXPECT_TRUE(ctrlZ());
  EXPECT_EQ(model->notice(), "Too late to undo: the answer was carried out.");
  EXPECT_EQ(announcer.said, std::vector<QString>{"Too late to undo: the answer was carried out."});
  EXPECT_TRUE(ctrlZ());
  EXPECT_EQ(announcer.said.size(), 2u) << "said each time";
  EXPECT_TRUE(requestsOf<RequestUndo>(*daemon).empty());

  controller->select("q:b");
  EXPECT_TRUE(press("1"));
  settle();
  clock.advance(seconds(1.9));
  EXPECT_TRUE(ctrlZ());
  ASSERT_TRUE(waitUntil([&] { return requestsOf<RequestUndo>(*daemon).size() == 1; }));
  settle();
  ASSERT_TRUE(waitUntil([&] { return !announcer.said.empty() && announcer.said.back() == "Answer taken back."; }));
  announcer.said.clear();
  clock.advance(seconds(1));
  EXPECT_TRUE(ctrlZ());
  EXPECT_TRUE(announcer.said.empty()) << "taken back: nothing was carried out";
}

TEST_F(InboxControllerTest, NextStepsOfAResultGoIntoTheContinueField) {
  Fleet fleet;
  fleet.result("r", 5, "Done.\n\nNext steps:\n- Add a test for the parser\n- Update the README");
  fleet.state.seq = seq;
  load(fleet.state);
  show();
  EXPECT_FALSE(press("3"));
  EXPECT_TRUE(press("2"));
  EXPECT_EQ(controller->reply(), "Update the README.");
  EXPECT_TRUE(controller->continuing());
  ASSERT_TRUE(waitUntil([&] { return controller->replying(); })) << "focus moves one turn later";
  EXPECT_EQ(controller->continuePlaceholder(), "Tell the agent what to do next");
  // Escape in the field keeps the text with its agent, also across a
  // selection change; R there opens the field with it again.
  controller->closeContinue();
  EXPECT_FALSE(controller->continuing());
  EXPECT_EQ(controller->draft("a:r"), "Update the README.");
  controller->select("");
  controller->select("r:r:t1");
  EXPECT_TRUE(press("r"));
  EXPECT_EQ(controller->reply(), "Update the README.");
}

TEST_F(InboxControllerTest, ClearSendsSeenOrMarksDoneThenMovesOn) {
  Fleet fleet;
  fleet.question("q", {ChoiceReply{}, ChoiceMarkDone{}}, 30, true)
      .question("p", {ChoiceAllowOnce{}, ChoiceDeny{}}, 20)
      .result("r", 5);
  fleet.state.seq = seq;
  load(fleet.state);
  show({session("s1")});
  EXPECT_TRUE(press("e"));
  EXPECT_EQ(controller->selectedText(), "q:p");
  // A question without Done stays, and says why, each time E is pressed.
  for (int i = 0; i < 2; ++i) {
    announcer.said.clear();
    EXPECT_TRUE(press("e"));
    EXPECT_EQ(controller->selectedText(), "q:p");
    EXPECT_EQ(announcer.said,
              std::vector<QString>{"Not cleared: this question needs an answer. Press 1 for Allow, 2 for Deny."});
  }
  EXPECT_EQ(controller->footerText(), "Not cleared: this question needs an answer. Press 1 for Allow, 2 for Deny.");
  EXPECT_TRUE(press("j"));
  EXPECT_EQ(controller->selectedText(), "r:r:t1");
  EXPECT_TRUE(press("e"));
  EXPECT_EQ(controller->selectedText(), "s:claude-code:s1") << "clearing the last card selects the first session";
  EXPECT_TRUE(press("e")) << "with a session selected nothing happens";
  settle();
  const auto answers = requestsOf<RequestAnswer>(*daemon);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]._0, (Answer{QuestionID("q"), ChoiceMarkDone{}, std::nullopt}));
  const auto seen = requestsOf<RequestSeen>(*daemon);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]._0, AgentID("r"));
  EXPECT_EQ(controller->selectedText(), "s:claude-code:s1");
}

TEST_F(InboxControllerTest, FocusRequestsSelectTheAgentsCardOnce) {
  Fleet fleet;
  fleet.question("q", {ChoiceAllowOnce{}}, 30).result("r", 5);
  fleet.state.seq = seq;
  load(fleet.state);
  controller->focusAgent("r");
  EXPECT_EQ(controller->selectedText(), "r:r:t1");
  EXPECT_FALSE(model->focus());
  controller->focusAgent("nobody");
  EXPECT_EQ(controller->selectedText(), "r:r:t1");
  EXPECT_FALSE(model->focus());
  model->setFocus(AgentID("qa-q"));  // the shell sets it while the inbox is open
  EXPECT_EQ(controller->selectedText(), "q:q");
}

// ---- the continue field

TEST_F(InboxControllerTest, ContinuingASessionAdoptsThenAsksOnceHoweverOftenReturnIsPressed) {
  show({session("s1"), session("s2")});
  controller->select("s:claude-code:s1");
  EXPECT_EQ(controller->continuePlaceholder(), "Continue this session here");
  EXPECT_TRUE(pressKey(Qt::Key_Return));
  EXPECT_TRUE(controller->continuing());
  ASSERT_TRUE(waitUntil([&] { return controller->replying(); })) << "the keys in the field";
  controller->setReply("   \n ");
  controller->sendContinue();
  controller->setReply("  carry on \n");
  controller->sendContinue();
  controller->sendContinue();  // a second Return while the first is on its way
  settle();
  ASSERT_EQ(requestsOf<RequestAdopt>(*daemon).size(), 1u);
  EXPECT_EQ(requestsOf<RequestAdopt>(*daemon)[0]._0, session("s1"));
  const auto asks = requestsOf<RequestAsk>(*daemon);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]._0.text, "carry on");
  EXPECT_EQ(asks[0]._0.target, AgentID("adopted"));
  EXPECT_FALSE(asks[0]._0.workspace);
  EXPECT_EQ(model->noticeText(), "Sent to Claude. The answer lands here.");
  EXPECT_EQ(rowIds(), (std::vector<std::string>{"s:claude-code:s2"}));
  EXPECT_FALSE(controller->continuing());
  EXPECT_FALSE(controller->keysHeld()) << "the session's row went with the text sent";
  EXPECT_TRUE(controller->kept().empty());
  EXPECT_EQ(controller->reply(), "");
}

TEST_F(InboxControllerTest, ContinueFailuresKeepTheFieldOpen) {
  Fleet fleet;
  fleet.result("r", 5);
  fleet.state.seq = seq;
  load(fleet.state);
  show({session("s1")});
  struct Case {
    std::string row;
    Reply adopt, ask;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"s:claude-code:s1", ReplyError{"Claude Code is not signed in."}, ReplyOk{}, "Claude Code is not signed in."},
      {"s:claude-code:s1", ReplyOk{}, ReplyOk{}, "Could not pick up that session."},
      {"r:r:t1", ReplyOk{}, ReplyError{"Say what to do."}, "Say what to do."},
      {"r:r:t1", ReplyOk{}, ReplyOk{}, "Unexpected reply."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    controller->select(QString::fromStdString(c.row));
    adoptReply = c.adopt;
    askReply = c.ask;
    controller->openContinue();
    controller->setReply("go");
    // Each Return that is refused is said, the same sentence again too.
    announcer.said.clear();
    for (int send = 0; send < 2; ++send) {
      controller->sendContinue();
      settle();
    }
    EXPECT_EQ(controller->errorText().toStdString(), c.error);
    EXPECT_EQ(announcer.said, std::vector<QString>(2, QString::fromStdString(c.error)));
    EXPECT_TRUE(controller->continuing());
    EXPECT_EQ(controller->reply(), "go");
    controller->select("");
  }
  const auto asks = requestsOf<RequestAsk>(*daemon);
  ASSERT_EQ(asks.size(), 4u);
  EXPECT_EQ(asks[0]._0.target, AgentID("r"));
}

// ---- the inbox changing under the user's keys

// The user opens a card's Reply field and types; its card goes before the
// text is sent. The rest of the sentence, whatever letters it holds and
// however long the user pauses in it, reaches no card: it goes on into the
// kept text, in view with whose it was, and the first letter is answered
// with whose text it is and the key back to the cards.
TEST_F(InboxControllerTest, TextTypedIntoAFieldThatWentNeverActsOnACard) {
  struct Case {
    std::string how;
    std::function<void()> gone;
    std::string typedBefore;
    std::string what;  // what went, as said
  };
  const std::vector<Case> cases = {
      {"its agent stopped", [&] { fold(EventAgentRemoved{AgentID("qa-a")}); }, "use port",
       "the card of Claude (Asker a) closed"},
      {"answered from its notification",
       [&] {
         fold(EventAnswerQueued{PendingAnswer{Answer{QuestionID("a"), ChoiceMarkDone{}, std::nullopt}, kNow}});
       },
       "use port", "the card of Claude (Asker a) closed"},
      {"a snapshot without it",
       [&] {
         FleetState next = model->state();
         next.questions.erase(QuestionID("a"));
         next.agents.erase(AgentID("qa-a"));
         next.seq = ++seq;
         load(next);
       },
       "use port", "the card of Claude (Asker a) closed"},
      {"nothing typed yet", [&] { fold(EventAgentRemoved{AgentID("qa-a")}); }, "",
       "the card of Claude (Asker a) closed"},
  };
  const std::vector<std::string> sentences = {" ok, keep 1 file", " I think 2 is fine", " okay, take 2 of them, ok?",
                                              " just rerun it"};
  // Between the words: typing speed, and the pauses of someone thinking.
  const std::vector<double> pauses = {0.12, 1.5, 3.0};
  for (const auto& c : cases)
    for (const std::string& sentence : sentences)
      for (const double pause : pauses) {
        SCOPED_TRACE(c.how + " / " + sentence + " / pause " + std::to_string(pause));
        askerWriterAndResult();
        EXPECT_TRUE(press("1"));
        ASSERT_TRUE(controller->replying());
        if (!c.typedBefore.empty()) controller->setReplyText(QString::fromStdString(c.typedBefore));
        announcer.said.clear();
        QSignalSpy held(controller.get(), &InboxController::keysHeldChanged);
        c.gone();
        EXPECT_FALSE(controller->replying());
        EXPECT_TRUE(controller->keysHeld());
        EXPECT_EQ(held.count(), 1);
        ASSERT_FALSE(controller->kept().empty());
        EXPECT_EQ(controller->kept().front().text, c.typedBefore);
        EXPECT_EQ(controller->kept().front().note, "Not sent: " + c.what + ".");
        EXPECT_EQ(controller->reply(), "") << "no other card's field shows it";
        EXPECT_EQ(announcer.said, std::vector<QString>{QString::fromStdString("Not sent: " + c.what + ".")});
        announcer.said.clear();
        // The rest of the sentence and Return, each word after the pause:
        // nothing reaches the cards, the text goes on below them, and the
        // sentence, said once, names whose text it is and how to leave.
        for (const QChar ch : QString::fromStdString(sentence)) {
          clock.advance(seconds(ch == ' ' ? pause : 0.12));
          EXPECT_TRUE(press(QString(ch)));
        }
        EXPECT_TRUE(pressKey(Qt::Key_Return));
        expectNoCardActed();
        EXPECT_TRUE(controller->keysHeld());
        EXPECT_EQ(controller->kept().front().text, c.typedBefore + sentence);
        EXPECT_EQ(announcer.said, std::vector<QString>{QString::fromStdString(inbox::keptTyping("Claude (Asker a)"))});
        EXPECT_EQ(currentRow(), "q:p");
        // Escape is a move: the keys are the cards' once more.
        clock.advance(seconds(pause));
        EXPECT_TRUE(pressKey(Qt::Key_Escape));
        EXPECT_FALSE(controller->keysHeld());
        EXPECT_TRUE(press("1"));
        settle();
        ASSERT_EQ(since<RequestAnswer>().size(), 1u);
        EXPECT_EQ(since<RequestAnswer>()[0]._0.question, QuestionID("p"));
        // The text stays until put away.
        ASSERT_EQ(controller->kept().size(), 1u);
        controller->putAway(static_cast<int>(controller->kept().front().id));
        EXPECT_TRUE(controller->kept().empty());
        model->setToast(std::nullopt);
      }
}

// A hold ends by a move that is not a letter at once, and a second field
// that goes keeps its text beside the first.
TEST_F(InboxControllerTest, ArrowsEndAHoldAndEveryKeptTextStays) {
  Fleet fleet;
  fleet.question("a", {ChoiceReply{}, ChoiceMarkDone{}}, 30, true)
      .question("b", {ChoiceReply{}, ChoiceMarkDone{}}, 20, true)
      .question("p", {ChoiceAllowOnce{}}, 10);
  fleet.state.seq = ++seq;
  load(fleet.state);
  show();
  for (const char* agent : {"qa-a", "qa-b"}) {
    EXPECT_TRUE(press("1"));
    controller->setReplyText(QString("for ") + agent);
    fold(EventAgentRemoved{AgentID(agent)});
    ASSERT_TRUE(controller->keysHeld());
    EXPECT_TRUE(pressKey(Qt::Key_Down)) << "at once, no pause needed";
    EXPECT_FALSE(controller->keysHeld());
    controller->select("");
    clock.advance(seconds(2));
  }
  ASSERT_EQ(controller->kept().size(), 2u);
  EXPECT_EQ(controller->kept()[0].text, "for qa-b");
  EXPECT_EQ(controller->kept()[1].text, "for qa-a");
  // Escape, and reopening the window, go back to the cards too; neither
  // throws the text away.
  for (const std::function<void()>& back :
       std::vector<std::function<void()>>{[&] { pressKey(Qt::Key_Escape); }, [&] { controller->show(); }}) {
    Fleet next;
    next.question("c", {ChoiceReply{}, ChoiceMarkDone{}}, 30, true).question("p", {ChoiceAllowOnce{}}, 10);
    next.state.seq = ++seq;
    load(next.state);
    controller->select("q:c");
    EXPECT_TRUE(press("1"));
    controller->setReplyText("gamma");
    fold(EventAgentRemoved{AgentID("qa-c")});
    ASSERT_TRUE(controller->keysHeld());
    back();
    EXPECT_FALSE(controller->keysHeld());
    EXPECT_EQ(controller->kept().front().text, "gamma");
  }
  EXPECT_EQ(controller->kept().size(), 4u);
}

// A draft belongs to the card or agent it was typed for: no other card's
// field shows it or sends it, whatever arrives or leaves meanwhile.
TEST_F(InboxControllerTest, ADraftNeverReachesAnotherCard) {
  Fleet fleet;
  fleet.question("a", {ChoiceReply{}, ChoiceMarkDone{}}, 30, true).result("x", 20).result("y", 50).result("w", 60);
  fleet.state.seq = ++seq;
  load(fleet.state);
  show();
  // Reply on A, then away from it; B asks back above; A's agent stops.
  EXPECT_TRUE(press("1"));
  controller->setReplyText("alpha words");
  auto draftShown = [&](const char* row) {
    return controller->rows().data(controller->rows().index(controller->rows().indexOf(row)), InboxRows::DraftRole);
  };
  EXPECT_EQ(draftShown("q:a"), "alpha words") << "its own field shows it";
  controller->setReplying(false);
  fold(
      EventQuestionOpened{Question(QuestionID("b"), AgentID("w"), std::nullopt, QuestionKindAgentAsked{},
                                   UntrustedText("Which port?"), {ChoiceReply{}, ChoiceMarkDone{}}, true, kNow - 900)});
  announcer.said.clear();
  fold(EventAgentRemoved{AgentID("qa-a")});
  EXPECT_FALSE(controller->keysHeld()) << "the keys were not in its field";
  ASSERT_EQ(controller->kept().size(), 1u);
  EXPECT_EQ(controller->kept()[0].text, "alpha words");
  EXPECT_EQ(announcer.said,
            std::vector<QString>{"Not sent: the card of Claude (Asker a) closed. It is kept below the cards."});
  controller->select("q:b");
  EXPECT_TRUE(press("1"));
  EXPECT_EQ(controller->reply(), "");
  EXPECT_EQ(draftShown("q:b"), QString());
  controller->submitReply("q:b");
  settle();
  ASSERT_EQ(requestsOf<RequestAnswer>(*daemon).size(), 1u);
  EXPECT_EQ(requestsOf<RequestAnswer>(*daemon)[0]._0.text, "") << "not A's text";

  // Continue text: R on X, typed, Escape; X's agent removed; R on the card
  // current now opens with nothing of X's, and sends only what is typed.
  controller->select("r:x:t1");
  EXPECT_TRUE(press("r"));
  controller->setReplyText("fix the top tests");
  controller->closeContinue();
  fold(EventAgentRemoved{AgentID("x")});
  EXPECT_EQ(controller->kept().front().text, "fix the top tests");
  EXPECT_EQ(controller->kept().front().note, "Not sent: Claude (Result x) is gone.");
  controller->select("r:y:t1");
  EXPECT_TRUE(press("r"));
  EXPECT_EQ(controller->reply(), "");
  controller->setReplyText("continue-now");
  controller->sendContinue();
  settle();
  const auto asks = requestsOf<RequestAsk>(*daemon);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]._0.text, "continue-now");
  EXPECT_EQ(asks[0]._0.target, AgentID("y"));
  EXPECT_EQ(model->noticeText(), "Sent to Claude (Result y). The answer lands here.");
}

// A screen reader reads a field by its name alone, without the card around
// it: each field names whose card it is. The kept text is named as the
// user's text for that card, never by the note already said as it took the
// keys, and its value is the text.
TEST_F(InboxControllerTest, EachFieldNamesItsCard) {
  askerWriterAndResult();
  const auto replyName = [&](const char* row) {
    return controller->rows()
        .data(controller->rows().index(controller->rows().indexOf(row)), InboxRows::ReplyNameRole)
        .toString();
  };
  EXPECT_EQ(replyName("q:a"), "Reply to Claude (Asker a)");
  EXPECT_EQ(replyName("q:p"), "Reply to Claude (Asker p)");

  controller->select("r:r:t1");
  EXPECT_TRUE(press("r"));
  EXPECT_EQ(controller->continueName(), "Tell Claude (Result r) what to do next");
  EXPECT_EQ(controller->continuePlaceholder(), "Tell the agent what to do next") << "the prompt shown stays short";
  controller->closeContinue();

  controller->select("q:a");
  EXPECT_TRUE(press("1"));
  controller->setReplyText("use port");
  announcer.said.clear();
  fold(EventAgentRemoved{AgentID("qa-a")});
  ASSERT_TRUE(controller->keysHeld());
  const QVariantMap kept = controller->keptList().front().toMap();
  EXPECT_EQ(kept.value("name").toString(), "Kept text for Claude (Asker a): use port");
  EXPECT_EQ(kept.value("text").toString(), "use port");
  EXPECT_EQ(announcer.said, std::vector<QString>{"Not sent: the card of Claude (Asker a) closed."})
      << "said once, as it takes the keys";
}

TEST_F(InboxControllerTest, ASessionsContinueFieldNamesItsTool) {
  show({session("s1")});
  controller->select("s:claude-code:s1");
  EXPECT_TRUE(pressKey(Qt::Key_Return));
  EXPECT_EQ(controller->continueName(), "Continue the Claude session here");
}

// Qt moved the focus from a field that still has the keys (a row rebuilt,
// a window switch): a key that reaches the list goes into that field, and
// nothing acts on a card.
TEST_F(InboxControllerTest, AKeyThatReachesTheListWhileAFieldHasTheKeysGoesIntoIt) {
  Fleet fleet;
  fleet.question("a", {ChoiceReply{}, ChoiceMarkDone{}}, 30, true).question("p", {ChoiceAllowOnce{}}, 20);
  fleet.state.seq = ++seq;
  load(fleet.state);
  show();
  EXPECT_TRUE(press("1"));
  controller->setReplyText("use port ");
  QSignalSpy wanted(controller.get(), &InboxController::fieldWanted);
  markRequests();
  for (const char* typed : {"8", "0", "8", "0", "j", "e", "1"}) EXPECT_TRUE(press(typed));
  EXPECT_TRUE(pressKey(Qt::Key_Return));
  settle();
  EXPECT_TRUE(since<RequestAnswer>().empty());
  EXPECT_EQ(controller->draft("q:a"), "use port 8080je1");
  EXPECT_EQ(currentRow(), "q:a");
  EXPECT_EQ(wanted.count(), 8);
  EXPECT_TRUE(controller->replying());
  // Only Escape, Tab, a send or a move leaves it; the window closing and
  // opening again gives the keys back to it.
  controller->hide();
  controller->show();
  EXPECT_TRUE(controller->replying());
  EXPECT_TRUE(press("e"));
  EXPECT_EQ(controller->draft("q:a"), "use port 8080je1e");
  EXPECT_EQ(currentRow(), "q:a");
}

// This inbox's own answer takes the card away, its event at times ahead of
// the reply to the request: nothing was lost.
TEST_F(InboxControllerTest, TheReplysOwnAnswerLosesNothing) {
  Fleet fleet;
  fleet.question("a", {ChoiceReply{}, ChoiceMarkDone{}}, 30, true).question("p", {ChoiceAllowOnce{}}, 20);
  fleet.state.seq = seq;
  load(fleet.state);
  show();
  EXPECT_TRUE(press("1"));
  controller->setReplyText("please");
  controller->submitReply("q:a");
  fold(EventAnswerQueued{PendingAnswer{Answer{QuestionID("a"), ChoiceReply{}, std::string("please")}, kNow}});
  settle();
  EXPECT_FALSE(controller->keysHeld());
  EXPECT_TRUE(controller->kept().empty());
  EXPECT_EQ(requestsOf<RequestAnswer>(*daemon).at(0)._0.text, "please");
  EXPECT_TRUE(press("1")) << "the next card is selected as the user asked";
  settle();
  EXPECT_EQ(requestsOf<RequestAnswer>(*daemon).size(), 2u);
}

// An answer taken back gives its card the text typed for it: a sent reply,
// and the text of a card marked done.
TEST_F(InboxControllerTest, AnUndoneAnswerComesBackWithItsText) {
  struct Case {
    std::string how;
    std::function<void()> answer;
    std::optional<std::string> sent;  // the answer's text
  };
  const std::vector<Case> cases = {
      {"a reply sent with Return", [&] { controller->submitReply("q:a"); }, "yes, use port 8080 and restart"},
      {"marked done with its text typed", [&] { controller->setReplying(false), press("e"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Fleet fleet;
    fleet.question("a", {ChoiceReply{}, ChoiceMarkDone{}}, 30, true).question("p", {ChoiceAllowOnce{}}, 20);
    showAfresh(fleet);
    EXPECT_TRUE(press("1"));
    controller->setReplyText("yes, use port 8080 and restart");
    c.answer();
    settle();
    ASSERT_EQ(since<RequestAnswer>().size(), 1u);
    EXPECT_EQ(since<RequestAnswer>()[0]._0.text, c.sent);
    const Answer answered = since<RequestAnswer>()[0]._0;
    fold(EventAnswerQueued{PendingAnswer{answered, kNow + 5}});
    EXPECT_EQ(controller->draft("q:a"), "");
    ASSERT_TRUE(model->toast());
    clock.advance(seconds(0.5));
    EXPECT_TRUE(pressKey(Qt::Key_Z, Qt::ControlModifier));
    ASSERT_TRUE(waitUntil([&] { return since<RequestUndo>().size() == 1; }));
    fold(EventAnswerUndone{QuestionID("a")});
    EXPECT_EQ(controller->draft("q:a"), "yes, use port 8080 and restart");
    EXPECT_EQ(
        controller->rows().data(controller->rows().index(controller->rows().indexOf("q:a")), InboxRows::DraftRole),
        "yes, use port 8080 and restart");
    model->setToast(std::nullopt);
  }
}

// The continue field shows and writes the draft of the agent it was opened
// for, whichever way the user went from one card to another, and says so
// as its owner changes; a question's Reply text never shows there.
TEST_F(InboxControllerTest, TheContinueFieldShowsOnlyItsOwnAgentsText) {
  struct Case {
    std::string how;
    std::function<void()> toY;
  };
  const std::vector<Case> cases = {
      {"Escape, j", [&] { pressKey(Qt::Key_Escape), press("j"); }},
      {"Escape, Down", [&] { pressKey(Qt::Key_Escape), pressKey(Qt::Key_Down); }},
      {"a click on Y", [&] { controller->select("r:y:t1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Fleet fleet;
    fleet.question("a", {ChoiceReply{}, ChoiceMarkDone{}}, 30, true).result("x", 20).result("y", 50);
    showAfresh(fleet);
    // A question's Reply text stays on its card.
    EXPECT_TRUE(press("1"));
    controller->setReplyText("use port");
    EXPECT_TRUE(pressKey(Qt::Key_Escape));
    EXPECT_TRUE(press("j"));
    EXPECT_EQ(currentRow(), "r:x:t1");
    QSignalSpy shown(controller.get(), &InboxController::replyChanged);
    EXPECT_TRUE(press("r"));
    EXPECT_GE(shown.count(), 1) << "the field is told its text";
    EXPECT_EQ(controller->continueText(), "");
    controller->setContinueText("fix the top tests");
    c.toY();
    EXPECT_EQ(currentRow(), "r:y:t1");
    shown.clear();
    EXPECT_TRUE(press("r"));
    EXPECT_GE(shown.count(), 1) << "the field is told its new owner's text";
    EXPECT_EQ(controller->continueText(), "");
    controller->setContinueText(" now");
    EXPECT_EQ(controller->draft("a:x"), "fix the top tests");
    EXPECT_EQ(controller->draft("q:a"), "use port");
    controller->sendContinue();
    settle();
    ASSERT_EQ(since<RequestAsk>().size(), 1u);
    EXPECT_EQ(since<RequestAsk>()[0]._0.text, "now");
    EXPECT_EQ(since<RequestAsk>()[0]._0.target, AgentID("y"));
    // X's own text comes back with X.
    controller->select("r:x:t1");
    EXPECT_TRUE(press("r"));
    EXPECT_EQ(controller->continueText(), "fix the top tests");
    controller->setContinueText("");
    controller->closeContinue();
  }
}

// Once a kept text has the keys, by the hold or a click into it, nothing
// typed there acts on a card: the keys go back only by Escape, an arrow,
// Tab (the view's) or a click.
TEST_F(InboxControllerTest, NothingTypedIntoAKeptTextActsOnACard) {
  askerWriterAndResult();
  EXPECT_TRUE(press("1"));
  controller->setReplyText("use port");
  fold(EventAgentRemoved{AgentID("qa-a")});
  ASSERT_TRUE(controller->keysHeld());
  const int id = controller->keptWithKeys();
  ASSERT_NE(id, 0);
  EXPECT_TRUE(pressKey(Qt::Key_Escape));
  EXPECT_EQ(controller->keptWithKeys(), 0);
  // Clicked into later: its keys are its own, whatever the pause.
  controller->enterKept(id, true);
  EXPECT_EQ(controller->keptWithKeys(), id);
  EXPECT_FALSE(controller->keysHeld()) << "a click ends the sentence typed on";
  markRequests();
  announcer.said.clear();
  for (const char* typed : {"1", "e", "r", "2", "j", "k", "o", " "}) {
    clock.advance(seconds(2));
    EXPECT_TRUE(controller->keptKey(id, QString(typed).toUpper().at(0).unicode(), 0, typed)) << typed;
  }
  EXPECT_TRUE(controller->keptKey(id, Qt::Key_Return, 0, "\r"));
  expectNoCardActed();
  EXPECT_FALSE(controller->replying());
  EXPECT_EQ(controller->kept().front().text, "use port") << "a text clicked into is not typed on";
  EXPECT_EQ(announcer.said, std::vector<QString>{QString::fromStdString(std::string(inbox::kKeptNotSent))});
  // Copying stays the text's own; Delete puts it away and goes back.
  EXPECT_FALSE(controller->keptKey(id, Qt::Key_C, Qt::ControlModifier, "\x03"));
  EXPECT_TRUE(controller->keptKey(id, Qt::Key_Delete, 0, ""));
  EXPECT_TRUE(controller->kept().empty());
  EXPECT_EQ(controller->keptWithKeys(), 0);
  EXPECT_TRUE(press("2"));
  settle();
  ASSERT_EQ(since<RequestAnswer>().size(), 1u);
  EXPECT_EQ(since<RequestAnswer>()[0]._0.question, QuestionID("p"));
}

// B, picked with j, closes without this inbox: the selection falls on A by
// itself, and takes no key that acts on it until it has shown a moment.
TEST_F(InboxControllerTest, ASelectionThatMovedByItselfTakesNoAnswerAtFirst) {
  struct Case {
    std::string how;
    std::function<void()> gone;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"answered from its notification",
       [&] {
         fold(EventAnswerQueued{PendingAnswer{Answer{QuestionID("b"), ChoiceAllowOnce{}, std::nullopt}, kNow}});
       },
       true},
      {"its tool died", [&] { fold(EventAgentRemoved{AgentID("qa-b")}); }, true},
      {"a card arriving above",
       [&] {
         fold(EventQuestionOpened{Question(QuestionID("z"), AgentID("w"), std::nullopt,
                                           QuestionKindPermission{"Bash", std::nullopt}, UntrustedText("rm -rf /"),
                                           {ChoiceAllowOnce{}, ChoiceDeny{}}, false, kNow - 900)});
       },
       false},
      {"answered here",
       [&] {
         press("1");
         settle();
         fold(EventAnswerQueued{PendingAnswer{Answer{QuestionID("b"), ChoiceAllowOnce{}, std::nullopt}, kNow}});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Fleet fleet;
    for (const char* id : {"a", "b", "c"})
      fleet.question(id, {ChoiceAllowOnce{}, ChoiceDeny{}},
                     id[0] == 'a'   ? 30
                     : id[0] == 'b' ? 20
                                    : 10,
                     false, QuestionKindPermission{"Write", std::nullopt});
    fleet.working("w", 5);
    fleet.state.seq = ++seq;
    load(fleet.state);
    controller->setSelected(std::nullopt);
    show();
    EXPECT_TRUE(press("j"));
    ASSERT_EQ(currentRow(), "q:b");
    c.gone();
    markRequests();
    model->setToast(std::nullopt);
    announcer.said.clear();
    if (!c.waits) {
      // The selected card stays where the user put it, or the user's own
      // answer moved it on.
      EXPECT_TRUE(press("2"));
      settle();
      EXPECT_EQ(since<RequestAnswer>().size(), 1u);
      continue;
    }
    EXPECT_EQ(currentRow(), "q:a");
    for (double step : {0.0, 0.3, 0.3}) {
      clock.advance(seconds(step));
      EXPECT_TRUE(press("1"));
      EXPECT_TRUE(press("e"));
    }
    settle();
    EXPECT_TRUE(since<RequestAnswer>().empty());
    EXPECT_EQ(announcer.said, std::vector<QString>{"Key ignored: the selection just moved to Allow Write?, Asker a."})
        << "said once while the keys keep coming";
    clock.advance(seconds(0.5));
    EXPECT_TRUE(press("1")) << "shown for a second";
    settle();
    ASSERT_EQ(since<RequestAnswer>().size(), 1u);
    EXPECT_EQ(since<RequestAnswer>()[0]._0, (Answer{QuestionID("a"), ChoiceAllowOnce{}, std::nullopt}));
  }
  // Moving on purpose acts at once.
  Fleet fleet;
  fleet.question("a", {ChoiceAllowOnce{}}, 30).question("b", {ChoiceAllowOnce{}}, 20);
  fleet.state.seq = ++seq;
  load(fleet.state);
  show();
  press("j");
  fold(EventAgentRemoved{AgentID("qa-b")});
  markRequests();
  EXPECT_TRUE(press("k"));
  EXPECT_TRUE(press("1"));
  settle();
  EXPECT_EQ(since<RequestAnswer>().size(), 1u);
}

// A card arrives above the only one, and the selection moves to it by
// itself: every key that acts on a row (answer, clear, reply, continue,
// open) waits until it has shown a moment, on a clock the wall clock's
// steps do not move.
TEST_F(InboxControllerTest, EveryKeyThatActsOnARowWaitsForASelectionThatMovedByItself) {
  const fs::path folder = dir / "work";
  fs::create_directories(folder);
  for (const double step : {0.0, -20.0, 3600.0}) {
    SCOPED_TRACE("the wall clock stepped by " + std::to_string(step) + " s");
    Fleet fleet;
    fleet.result("r", 5, "Done.\n\nNext steps:\n- Add a test", TurnStatusSucceeded{}, OriginKelvo{}, folder.string());
    fleet.state.seq = ++seq;
    load(fleet.state);
    controller->setSelected(std::nullopt);
    show();
    fold(EventQuestionOpened{Question(QuestionID("z"), AgentID("r"), std::nullopt, QuestionKindAgentAsked{},
                                      UntrustedText("Which port?"), {ChoiceReply{}, ChoiceMarkDone{}}, true,
                                      kNow - 900)});
    ASSERT_EQ(currentRow(), "q:z");
    clock.stepWall(seconds(step));
    markRequests();
    opened.clear();
    for (const char* typed : {"r", "o", "1", "2", "e"}) {
      clock.advance(seconds(0.06));
      EXPECT_TRUE(press(typed)) << typed;
    }
    EXPECT_TRUE(pressKey(Qt::Key_Return));
    settle();
    EXPECT_FALSE(controller->replying());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(since<RequestAnswer>().empty());
    clock.advance(seconds(1));
    EXPECT_TRUE(press("o"));
    EXPECT_EQ(opened, std::vector<std::string>{fs::canonical(folder).string()});
    EXPECT_TRUE(press("r"));
    EXPECT_TRUE(controller->replying()) << "shown for a second";
    controller->setReplying(false);
  }
}

// R on a finished card that was never picked, then text; whatever arrives
// or leaves before Return, the text goes to that card's agent or nowhere.
TEST_F(InboxControllerTest, AContinueGoesToTheCardItWasOpenedOn) {
  const Question arriving(QuestionID("qb"), AgentID("w"), std::nullopt, QuestionKindAgentAsked{},
                          UntrustedText("Which port?"), {ChoiceReply{}, ChoiceMarkDone{}}, true, kNow);
  struct Case {
    std::string how;
    std::function<void()> meanwhile;
    std::optional<AgentID> target;  // none: nothing is sent
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, AgentID("a")},
      {"a question arrives above", [&] { fold(EventQuestionOpened{arriving}); }, AgentID("a")},
      {"its card is cleared elsewhere", [&] { fold(EventAgentSeen{AgentID("a")}); }, AgentID("a")},
      {"its agent is removed", [&] { fold(EventAgentRemoved{AgentID("a")}); }, std::nullopt},
      {"its agent is removed, the only card",
       [&] {
         fold(EventAgentRemoved{AgentID("b")});
         fold(EventAgentRemoved{AgentID("a")});
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Fleet fleet;
    fleet.result("a", 20).result("b", 50).working("w", 5);
    fleet.state.seq = ++seq;
    load(fleet.state);
    controller->setSelected(std::nullopt);
    show();
    markRequests();
    model->setNotice(std::nullopt);
    EXPECT_TRUE(press("r"));
    controller->setReplyText("add a test");
    announcer.said.clear();
    c.meanwhile();
    if (!c.target) {
      // The field went with its agent; the text is kept, said, and sent
      // nowhere.
      EXPECT_FALSE(controller->continuing());
      controller->sendContinue();
      settle();
      EXPECT_TRUE(since<RequestAsk>().empty()) << "no other agent, no new task";
      ASSERT_FALSE(controller->kept().empty());
      EXPECT_EQ(controller->kept().front().text, "add a test");
      EXPECT_EQ(announcer.said,
                std::vector<QString>{"Not sent: Claude (Result a) is gone. It is kept below the cards."});
      continue;
    }
    EXPECT_TRUE(controller->continuing());
    controller->sendContinue();
    settle();
    const auto asks = since<RequestAsk>();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0]._0.target, c.target);
    EXPECT_FALSE(asks[0]._0.workspace);
    EXPECT_EQ(model->noticeText(), "Sent to Claude (Result a). The answer lands here.");
  }
}

// The Reply field of a card that was never picked stays on its card when a
// question arrives above it.
TEST_F(InboxControllerTest, AReplyFieldStaysOnItsCardWhenOneArrivesAbove) {
  Fleet fleet;
  fleet.question("a", {ChoiceReply{}, ChoiceMarkDone{}}, 30, true).working("w", 5);
  fleet.state.seq = seq;
  load(fleet.state);
  show();
  EXPECT_TRUE(press("1"));
  controller->setReplyText("use 8080");
  fold(
      EventQuestionOpened{Question(QuestionID("z"), AgentID("w"), std::nullopt, QuestionKindAgentAsked{},
                                   UntrustedText("Which port?"), {ChoiceReply{}, ChoiceMarkDone{}}, true, kNow - 900)});
  ASSERT_EQ(rowIds().front(), "q:z");
  EXPECT_EQ(currentRow(), "q:a");
  EXPECT_EQ(controller->reply(), "use 8080");
  EXPECT_FALSE(controller->keysHeld());
}

// ---- folders

TEST_F(InboxControllerTest, OnlyAnExistingDirectoryIsOpened) {
  const fs::path folder = dir / "work";
  fs::create_directories(folder);
  std::ofstream(dir / "script.desktop") << "[Desktop Entry]\nExec=true\n";
  fs::create_symlink(folder, dir / "link-to-dir");
  fs::create_symlink(dir / "script.desktop", dir / "link-to-file");
  struct Case {
    std::string workspace;
    Origin origin;
    std::optional<std::string> opened;
    std::string notice;
  };
  const std::string gone = "Its folder is gone: ";
  const std::vector<Case> cases = {
      {folder.string(), OriginKelvo{}, folder.string(), ""},
      {(dir / "link-to-dir").string(), OriginKelvo{}, folder.string(), ""},
      {(dir / "script.desktop").string(), OriginKelvo{}, std::nullopt, gone + (dir / "script.desktop").string()},
      {(dir / "link-to-file").string(), OriginKelvo{}, std::nullopt, gone + (dir / "link-to-file").string()},
      {(dir / "missing").string(), OriginKelvo{}, std::nullopt, gone + (dir / "missing").string()},
      {"work", OriginKelvo{}, std::nullopt, gone + "work"},
      // Adopted from a terminal session: its folder is on this computer.
      {folder.string(), OriginDiscovered{"/tmp/s.jsonl"}, folder.string(), ""},
      {(dir / "missing").string(), OriginDiscovered{"/tmp/s.jsonl"}, std::nullopt, gone + (dir / "missing").string()},
      {"/srv/app", OriginRemote{"me@box.example.com"}, std::nullopt, "That folder is on box."},
  };
  for (const auto& c : cases) {
    Fleet fleet;
    fleet.result("r", 5, "ok", TurnStatusSucceeded{}, c.origin, c.workspace);
    fleet.state.seq = ++seq;
    load(fleet.state);
    model->setNotice(std::nullopt);
    opened.clear();
    clock.advance(seconds(1));  // a card that came by itself has shown
    EXPECT_TRUE(press("o"));
    EXPECT_EQ(opened.empty() ? std::nullopt : std::optional<std::string>(opened.at(0)), c.opened) << c.workspace;
    EXPECT_EQ(model->noticeText().toStdString(), c.notice) << c.workspace;
  }

  FleetState empty;
  empty.seq = ++seq;
  load(empty);
  show({session("s1", (dir / "script.desktop").string()), session("s2", folder.string())});
  opened.clear();
  controller->select("s:claude-code:s1");
  press("o");
  controller->select("s:claude-code:s2");
  press("o");
  EXPECT_EQ(opened, std::vector<std::string>{folder.string()});
}

// ---- header, footer and agent text

TEST_F(InboxControllerTest, HeaderCountersAndTheEmptyStateBySentence) {
  EXPECT_TRUE(controller->inboxEmpty());
  EXPECT_EQ(controller->still(), "spire");
  EXPECT_EQ(controller->emptySentence(), "Nothing needs you.");
  EXPECT_EQ(controller->emptyLine(),
            "Press Alt+Space to hand something off. Questions and finished work land here.");
  // The hot key that really works, once the shell knows it.
  QSignalSpy header(controller.get(), &InboxController::headerChanged);
  controller->setWorkingShortcut("");
  EXPECT_EQ(controller->emptyLine(),
            "Run Orvane --toggle-ask to hand something off. Questions and finished work land here.");
  controller->setWorkingShortcut("Alt Alt");
  EXPECT_EQ(controller->emptyLine(), "Press Alt Alt to hand something off. Questions and finished work land here.");
  EXPECT_EQ(header.count(), 2);
  EXPECT_TRUE(controller->counters().isEmpty());

  Fleet fleet;
  fleet.question("a", {ChoiceAllowOnce{}}, 30).question("b", {ChoiceAllowOnce{}}, 20).result("r", 5);
  fleet.working("w1", 1).working("w2", 2).working("w3", 3);
  fleet.state.seq = ++seq;
  load(fleet.state);
  const auto counters = controller->counters();
  ASSERT_EQ(counters.size(), 3);
  auto text = [&](int i) {
    const auto m = counters[i].toMap();
    return (m["number"].toString() + " " + m["caption"].toString()).toStdString();
  };
  EXPECT_EQ(text(0), "02 need you");
  EXPECT_EQ(text(1), "03 working");
  EXPECT_EQ(text(2), "01 done");
  EXPECT_EQ(controller->summaryText(), "2 need you · 1 done · 3 working");
  EXPECT_EQ(controller->still(), "field");

  daemon->dropConnections();
  ASSERT_TRUE(waitUntil([&] { return !model->connected(); }));
  EXPECT_EQ(controller->emptySentence(), "Starting the helper.");
}

// A helper that did not start: the headline says so with the footer's
// notice, not "Starting the helper." under it.
TEST(InboxHelperFailure, TheHeadlineAgreesWithTheFooter) {
  testing::ModelServices<> services(kNow);
  AppModel::Services made = services.modelServices();
  made.makeSupervision = [] {
    return std::make_unique<testing::FakeSupervision>(HelperOutcome::Failed{HelperOutcome::didNotStart()});
  };
  AppModel model(std::move(made));
  InboxController controller(model, services.clock);
  QSignalSpy header(&controller, &InboxController::headerChanged);
  model.start();
  ASSERT_TRUE(waitUntil([&] { return model.helper().has_value(); }));
  EXPECT_GE(header.count(), 1);
  EXPECT_EQ(controller.emptySentence(), "The helper didn't start.");
  EXPECT_EQ(controller.footerMode(), "notice");
  EXPECT_EQ(controller.footerText().toStdString(), HelperOutcome::didNotStart());
  EXPECT_EQ(controller.emptyLine(),
            "Quit Orvane and open it again; if it keeps happening, turn Orvane on in autostart.");
}

TEST_F(InboxControllerTest, FooterShowsNoticeThenToastThenWeekThenKeys) {
  EXPECT_EQ(controller->footerMode(), "keys");
  EXPECT_EQ(controller->footerText().toStdString(), inbox::kKeyMap);
  WeekReport week;
  week.rows = {WeekReportRow{ModelID("claude-sonnet-5-5"), 2, 2, {}, 1.5}};
  week.listPriceUSD = 1.5;
  week.strongestListPriceUSD = 12;
  daemon->setAnswer([&](const Request& r) -> std::optional<Reply> {
    if (std::holds_alternative<RequestWeek>(r)) return ReplyWeek{week};
    if (std::holds_alternative<RequestSessions>(r)) return ReplySessions{{}};
    return ReplyOk{};
  });
  controller->show();
  ASSERT_TRUE(waitUntil([&] { return controller->footerMode() == "week"; }));
  EXPECT_EQ(controller->footerText().toStdString(),
            "This week: 2 turns · $1.50 at list price, $12.00 if all on Fable 5.1 (list-price comparison, not a bill)");
  model->setToast(Toast{"Allow", QuestionID("q"), kNow + 2});
  EXPECT_EQ(controller->footerMode(), "toast");
  model->setNotice("Too late to undo.");
  EXPECT_EQ(controller->footerMode(), "notice");
  EXPECT_EQ(controller->footerText(), "Too late to undo.");
  // A toast whose settings window shrank starts longer than the bar.
  Settings settings;
  settings.undoSeconds = 0;
  fold(EventSettingsChanged{settings});
  EXPECT_DOUBLE_EQ(controller->toastBarWidth(), 2 / 0.1 * 80);
}

TEST_F(InboxControllerTest, AgentTextReachesTheRowsOnlyAsPlainCleanedText) {
  Fleet fleet;
  fleet.result("r", 5, "All set.\x1b]0;pwned\x07 \u202eevil").working("w", 1);
  fleet.state.seq = ++seq;
  load(fleet.state);
  show({session("s1", "/tmp", "title\x1b[31m red\u200b\nsecond line")});
  model->apply(FrameActivity{AgentID("w"), std::string("Running \x1b[2Jrm -rf\u2066 /\nmore")});
  auto roleOf = [&](const std::string& id, int role) {
    return controller->rows().data(controller->rows().index(controller->rows().indexOf(id)), role).toString().toStdString();
  };
  EXPECT_EQ(roleOf("r:r:t1", InboxRows::QuoteRole), "All set. evil");
  EXPECT_EQ(roleOf("w:w", InboxRows::ActivityRole), "Running rm -rf / more");
  EXPECT_EQ(roleOf("s:claude-code:s1", InboxRows::SessionTitleRole), "title red second line");
  EXPECT_EQ(roleOf("w:w", InboxRows::CaptionRole), "Working");
  EXPECT_EQ(roleOf("s:claude-code:s1", InboxRows::CaptionRole), "From your terminals");
}

}  // namespace
}  // namespace orvane
