// A seeded random walk through the inbox window: the user's keys and
// clicks (sentences typed with pauses, digits, j, k, arrows, Tab, Escape,
// Return, r, e, Ctrl+Z, closing and reopening, clicks into fields and kept
// texts, Put away) mixed with a fleet that changes under them (cards
// arriving, answered elsewhere, agents stopped and removed, results seen,
// snapshots), with the daemon played by the walk. Time is on a manual
// clock, so a pause of three seconds costs none. After every step it checks
// what the user was promised:
//  - a letter, digit or space typed while a field or a kept text had the
//    keys acts on no card;
//  - an answer or continue goes only to the card whose own card or field
//    had the keys, with exactly the text typed for it;
//  - every field shows only its own card's text, and text typed and not
//    sent stays in view (its field or a kept text) until put away;
//  - an undone answer comes back with its text; a reopen gives the keys
//    back to the field that had them;
//  - the focused card is the selected card; no QML warning; the app is up.
// A failure prints its seed and steps. ORVANE_WALK_SEED=n replays one seed
// (ORVANE_WALK_TRACE=1 prints each step and where the keys are after it);
// ORVANE_WALK_SEEDS and ORVANE_WALK_STEPS make a longer run:
//   ORVANE_WALK_SEEDS=200 ORVANE_WALK_STEPS=300 bash testing/gui_session.sh
//     build/kelvod/OrvaneInbox_gui_tests --gtest_filter='InboxWalkGui.*'
// ORVANE_WALK_SKIP=kept,reopen leaves those promises unchecked, to see what
// else a seed finds after one failed ("typed", "sent", "fields", "kept",
// "reopen", "focus", "warnings").
#include <QAccessible>
#include <QJSValue>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "KelvoCore/next_steps.h"
#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/inbox/tests/gui/hosted_inbox.h"
#include "Orvane/inbox/tests/inbox_support.h"
#include "Orvane/tests/support/model_services.h"
#include "Orvane/tests/support/xdotool.h"
#include "testing/fake_daemon.h"

namespace orvane {
namespace {

using namespace kelvo;
using namespace inbox_testing;
using kelvo::testing::FakeDaemon;

int envNumber(const char* name, int otherwise) {
  bool ok = false;
  const int n = qEnvironmentVariableIntValue(name, &ok);
  return ok ? n : otherwise;
}

// QML's warnings while the walk runs, each with the step that caused it.
std::vector<std::string>* warningsSeen = nullptr;
QtMessageHandler nextHandler = nullptr;
void recordWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (warningsSeen && (type == QtWarningMsg || type == QtCriticalMsg) &&
      (message.contains(".qml") || QLatin1String(context.category ? context.category : "") == QLatin1String("qml")))
    warningsSeen->push_back(message.toStdString());
  nextHandler(type, context, message);
}

const std::string kStepSummary = "Fixed the crash.\n\nNext steps:\n- Add a test for empty input\n- Release 1.2.2";

// The promises the walk checks, by name: ORVANE_WALK_SKIP="kept,reopen"
// leaves some out, to see what else a seed finds once one has failed.
bool checking(const char* promise) {
  static const QStringList skipped = qEnvironmentVariable("ORVANE_WALK_SKIP").split(',', Qt::SkipEmptyParts);
  return !skipped.contains(QLatin1String(promise));
}

// Where the keys are, as the window shows it: a card (or one of its
// buttons) of a row, a card's Reply field, the continue field, a kept
// text, or something else.
struct Focus {
  enum class Kind { card, reply, continuing, kept, putAway, other } kind = Kind::other;
  std::string row;   // the card's row, for card and reply
  std::string text;  // a kept text's text
  bool field() const { return kind == Kind::reply || kind == Kind::continuing || kind == Kind::kept; }
  std::string said() const {
    static const char* names[] = {"card", "reply field", "continue field", "kept text", "Put away button", "other"};
    return std::string(names[static_cast<int>(kind)]) + (row.empty() ? "" : " of " + row);
  }
};

QQuickItem* cardAround(QQuickItem* item) {
  for (; item; item = item->parentItem())
    if (item->property("isQuestion").isValid() && item->property("keeper").isValid()) return item;
  return nullptr;
}

std::string rowOf(QQuickItem* card) {
  const QVariant row = card->property("row");
  QObject* model = row.value<QObject*>();
  if (!model && row.canConvert<QJSValue>()) model = row.value<QJSValue>().toQObject();
  return model ? model->property("rowId").toString().toStdString() : std::string();
}

void findAll(QQuickItem* under, const QString& name, std::vector<QQuickItem*>& out) {
  for (QQuickItem* child : under->childItems()) {
    if (child->objectName() == name) out.push_back(child);
    findAll(child, name, out);
  }
}

class Walk {
 public:
  Walk(uint64_t seed, int steps) : seed_(seed), steps_(steps), rng_(seed), inbox_(startingFleet()) {}

  // Empty when every step kept every promise; else what broke, the seed and
  // the steps that led there.
  std::string run() {
    if (!inbox_.up()) return "the inbox did not come up: " + inbox_.hosted->errors;
    settle();
    std::vector<std::string> warnings;
    warningsSeen = &warnings;
    nextHandler = qInstallMessageHandler(recordWarning);
    std::string fault;
    warnings_ = &warnings;
    for (int n = 0; n < steps_ && fault.empty(); ++n) fault = step();
    qInstallMessageHandler(nextHandler);
    warningsSeen = nullptr;
    if (fault.empty()) return fault;
    std::ostringstream out;
    out << "seed " << seed_ << ", step " << log_.size() << ": " << fault << "\nsteps:";
    for (size_t i = 0; i < log_.size(); ++i) out << "\n  " << i + 1 << ". " << log_[i];
    return out.str();
  }

 private:
  struct Before {
    Focus focus;
    std::string selected;
    bool continuing = false;
    bool held = false;
    std::string heldText;
    int caret = -1;  // in the focused field
    std::set<std::string> cards;
  };

  static FleetState startingFleet() {
    Fleet fleet;
    fleet.question("a1", {ChoiceReply{}, ChoiceMarkDone{}}, 400, true, QuestionKindAgentAsked{}, "Redis or disk?")
        .question("p1", {ChoiceAllowOnce{}, ChoiceDeny{}}, 300, false, QuestionKindPermission{"Write", std::nullopt})
        .question("a2", {ChoiceReply{}, ChoiceMarkDone{}}, 200, true, QuestionKindAgentAsked{}, "Which port?")
        .result("r1", 100, kStepSummary)
        .result("r2", 90, kStepSummary)
        .result("r3", 80, "Done.");
    fleet.state.settings.undoSeconds = 2;
    return fleet.state;
  }

  QQuickWindow& window() { return inbox_.hosted->window; }
  QQuickItem* root() { return window().contentItem(); }

  Focus focus() {
    Focus f;
    QQuickItem* item = window().activeFocusItem();
    if (!item) return f;
    const QString name = item->objectName();
    if (name == "replyField") {
      f.kind = Focus::Kind::reply;
      if (QQuickItem* card = cardAround(item)) f.row = rowOf(card);
    } else if (name == "continueField") {
      f.kind = Focus::Kind::continuing;
    } else if (name == "keptField") {
      f.kind = Focus::Kind::kept;
      f.text = item->property("text").toString().toStdString();
    } else if (name == "putAwayButton") {
      f.kind = Focus::Kind::putAway;
      std::vector<QQuickItem*> texts;
      findAll(item->parentItem()->parentItem(), "keptField", texts);
      if (!texts.empty()) f.text = texts.front()->property("text").toString().toStdString();
    } else if (QQuickItem* card = cardAround(item)) {
      f.kind = Focus::Kind::card;
      f.row = rowOf(card);
    }
    return f;
  }

  Before snapshot() {
    Before b;
    b.focus = focus();
    // Qt moved the focus from a field that still has the keys: the keys are
    // still that field's.
    if (!b.focus.field() && controller_->replying()) {
      if (controller_->continuing()) {
        b.focus = {Focus::Kind::continuing, "", ""};
      } else {
        b.focus = {Focus::Kind::reply, controller_->currentRowText().toStdString(), ""};
      }
    }
    if (QQuickItem* item = window().activeFocusItem(); item && b.focus.field())
      b.caret = item->property("cursorPosition").toInt();
    b.selected = controller_->currentRowText().toStdString();
    b.continuing = controller_->continuing();
    b.held = controller_->keysHeld();
    // Older code held the newest.
    if (b.held && !controller_->kept().empty()) b.heldText = controller_->kept().front().text;
    for (const auto& kept : controller_->kept())
      if (b.held && kept.id == keptWithKeys()) b.heldText = kept.text;
    for (const auto& item : controller_->items()) b.cards.insert(item.id());
    return b;
  }

  template <class T>
  T pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }
  int roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void note(std::string what) {
    log_.push_back(std::move(what));
    if (qEnvironmentVariableIsSet("ORVANE_WALK_TRACE")) std::cerr << "  " << log_.size() << ". " << log_.back() << "\n";
  }

  void fold(Event event) { inbox_.fold(std::move(event)); }
  void settle() { inbox_.settle(); }

  // ---- the steps

  // One move of the user's or the fleet's, checked once it has settled.
  std::string checked(const std::function<void()>& act) {
    before_ = snapshot();
    marked_ = daemon_->requests().size();
    typed_.clear();
    keyStep_ = 0;
    act();
    settle();
    std::string fault = check();
    if (qEnvironmentVariableIsSet("ORVANE_WALK_TRACE"))
      std::cerr << "     keys on the " << focus().said() << "; replying " << controller_->replying() << ", continuing "
                << controller_->continuing() << ", held " << controller_->keysHeld() << ", selected "
                << controller_->currentRowText().toStdString() << "\n";
    if (fault.empty() && !warnings_->empty() && checking("warnings")) fault = "QML warning: " + warnings_->front();
    afterStep();
    return fault;
  }

  std::string step() {
    const int kind = roll(100);
    if (kind < 30) return typeWords();
    if (kind < 38) return checked([this] { pause(); });
    if (kind < 50) return checked([this] { fleetChange(); });
    if (kind < 80) return checked([this] { cardKey(); });
    if (kind < 85) return checked([this] { reopen(); });
    return checked([this] { click(); });
  }

  // A word or a few, each key checked on its own: its first letter may
  // open a field the rest goes into.
  std::string typeWords() {
    static const std::vector<std::string> words = {"ok, keep 1 file",
                                                   "just rerun it",
                                                   "use port ",
                                                   "8080",
                                                   "fix the top tests",
                                                   " now",
                                                   "yes",
                                                   "2 ",
                                                   " ",
                                                   "keep",
                                                   "e",
                                                   "r",
                                                   "1",
                                                   "j",
                                                   "k"};
    const std::string text = pick(words);
    note("type \"" + text + "\"");
    for (char c : text) {
      std::string fault = checked([&] {
        typed_ = std::string(1, c);
        QTest::keyClick(&window(), c);
      });
      if (!fault.empty()) return "at \"" + std::string(1, c) + "\" of \"" + text + "\": " + fault;
    }
    return "";
  }

  void pause() {
    const double s = pick(std::vector<double>{0.3, 0.8, 1.2, 2.0, 3.0});
    note("pause " + std::to_string(s).substr(0, 3) + " s");
    ground_.clock.advance(seconds(s));
    // The daemon carries out answers whose undo window has closed.
    std::vector<QuestionID> due;
    for (const auto& [id, pending] : model_->state().pending)
      if (pending.dispatchAt <= ground_.clock.now()) due.push_back(id);
    for (const QuestionID& id : due) {
      const Answer answer = model_->state().pending.at(id).answer;
      fold(EventQuestionClosed{id, answer});
    }
  }

  void key(const std::string& name, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    note(name);
    keyStep_ = key;
    QTest::keyClick(&window(), key, mods);
  }

  void cardKey() {
    switch (roll(16)) {
      case 0: return key("Escape", Qt::Key_Escape);
      case 1: return key("Tab", Qt::Key_Tab);
      case 2: return key("Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier);
      case 3: return key("Down", Qt::Key_Down);
      case 4: return key("Up", Qt::Key_Up);
      case 5: return key("Return", Qt::Key_Return);
      case 6: return key("Return", Qt::Key_Return);
      case 7: return key("Ctrl+Z", Qt::Key_Z, Qt::ControlModifier);
      case 8: return key("Delete", Qt::Key_Delete);
      default: break;
    }
    // A key of the cards, typed as a letter: its keys act only while the
    // cards have them.
    const std::string c = pick(std::vector<std::string>{"j", "k", "r", "e", "1", "2", "r", "1"});
    note("key " + c);
    typed_ = c;
    QTest::keyClick(&window(), c[0]);
  }

  void reopen() {
    note("close the inbox and open it again");
    window().hide();
    QTest::qWait(30);
    reopened_ = true;
    if (!inbox_.hosted->activate()) lost_ = "the reopened window did not take the keyboard";
  }

  // An item's middle, or its right end for a field (the caret goes after
  // the text), when it shows inside the window.
  bool clickOn(QQuickItem* item, bool atEnd) {
    if (!item || !item->isVisible() || item->width() < 4) return false;
    const QPointF at(atEnd ? item->width() - 8 : item->width() / 2, std::min(item->height() / 2, 18.0));
    const QPoint p = item->mapToScene(at).toPoint();
    if (!QRect(QPoint(0, 0), window().size()).contains(p)) return false;
    QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, p);
    return true;
  }

  std::vector<QQuickItem*> all(const QString& name) {
    std::vector<QQuickItem*> out;
    findAll(root(), name, out);
    std::erase_if(out, [](QQuickItem* item) { return !item->isVisible(); });
    return out;
  }

  void click() {
    const int what = roll(6);
    if (what == 5) {
      auto buttons = all("continueButton");
      if (!buttons.empty()) {
        QQuickItem* button = pick(buttons);
        QQuickItem* card = cardAround(button);
        if (card && clickOn(button, false)) {
          clickedContinueRow_ = rowOf(card);
          return note("click Continue on " + clickedContinueRow_);
        }
      }
      return pause();
    }
    if (what == 0) {
      auto fields = all("replyField");
      if (!fields.empty() && clickOn(pick(fields), true)) {
        clickedField_ = true;
        return note("click into the Reply field");
      }
    } else if (what == 1) {
      auto fields = all("continueField");
      if (!fields.empty() && clickOn(fields.front(), true)) {
        clickedField_ = true;
        return note("click into the continue field");
      }
    } else if (what == 2) {
      auto kept = all("keptField");
      if (!kept.empty() && clickOn(pick(kept), true)) return note("click into a kept text");
    } else if (what == 3) {
      auto buttons = all("putAwayButton");
      if (!buttons.empty()) {
        QQuickItem* button = pick(buttons);
        // Its text leaves the view.
        std::vector<QQuickItem*> texts;
        findAll(button->parentItem()->parentItem(), "keptField", texts);
        const std::string text = texts.empty() ? "" : texts.front()->property("text").toString().toStdString();
        if (clickOn(button, false)) {
          putAway_ = text;
          return note("click Put away");
        }
      }
    } else {
      auto titles = all("cards");
      if (!titles.empty()) {
        QQuickItem* list = titles.front();
        std::vector<QQuickItem*> cards;
        for (QQuickItem* row : list->childItems().front()->childItems())
          if (row->isVisible() && !row->childItems().empty() && cardAround(row->childItems().front()))
            cards.push_back(row->childItems().front());
        if (!cards.empty()) {
          QQuickItem* card = pick(cards);
          const QPoint p = card->mapToScene(QPointF(card->width() - 20, 10)).toPoint();
          if (QRectF(list->mapToScene(QPointF(0, 0)), list->size()).contains(p)) {
            QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, p);
            return note("click the card " + rowOf(card));
          }
        }
      }
    }
    pause();
  }

  void fleetChange() {
    const FleetState& state = model_->state();
    std::vector<QuestionID> open;
    for (const auto& [id, q] : state.questions)
      if (!state.pending.contains(id)) open.push_back(id);
    std::vector<AgentID> unread, withCard;
    for (const auto& [id, agent] : state.agents) {
      if (agent.unread) unread.push_back(id);
      if (agent.unread || agent.openQuestion) withCard.push_back(id);
    }
    const int what = roll(8);
    if (what == 0 || (what < 4 && open.empty() && unread.empty())) {
      const std::string n = std::to_string(++arrived_);
      const bool asks = roll(2) == 0;
      Agent a = agent("n" + n, "Newcomer " + n);
      const QuestionID id("n" + n + "q");
      a.openQuestion = id;
      a.running = TurnID("t1");
      a.turns = {kelvo::testing::sampleTurn("t1", std::nullopt)};
      a.updatedAt = ground_.clock.now();
      note("a question of n" + n + " arrives");
      fold(EventAgentCreated{a});
      fold(EventQuestionOpened{Question(
          id, a.id, TurnID("t1"),
          asks ? QuestionKind(QuestionKindAgentAsked{}) : QuestionKind(QuestionKindPermission{"Bash", std::nullopt}),
          UntrustedText(asks ? "Which one?" : "make test"),
          asks ? std::vector<Choice>{ChoiceReply{}, ChoiceMarkDone{}}
               : std::vector<Choice>{ChoiceAllowOnce{}, ChoiceDeny{}},
          asks, ground_.clock.now() - roll(500))});
    } else if (what == 1) {
      const std::string n = std::to_string(++arrived_);
      Agent a = agent("n" + n, "Newcomer " + n);
      TurnOutcome outcome = kelvo::testing::sampleOutcome(TurnStatusSucceeded{});
      outcome.summary = UntrustedText(kStepSummary);
      TurnRecord turn = kelvo::testing::sampleTurn("t1", outcome);
      turn.endedAt = ground_.clock.now() - roll(300);
      a.turns = {turn};
      a.unread = true;
      a.updatedAt = *turn.endedAt;
      note("a result of n" + n + " arrives");
      fold(EventAgentCreated{a});
    } else if (what == 2 && !open.empty()) {
      const QuestionID id = pick(open);
      note("the agent stops: " + id.rawValue + " closes unanswered");
      fold(EventQuestionClosed{id, std::nullopt});
    } else if (what == 3 && !withCard.empty()) {
      const AgentID id = pick(withCard);
      note("agent " + id.rawValue + " is removed");
      fold(EventAgentRemoved{id});
    } else if (what == 4 && !open.empty()) {
      const QuestionID id = pick(open);
      note(id.rawValue + " is answered from a notification");
      fold(EventAnswerQueued{PendingAnswer{Answer{id, state.questions.at(id).options.front().choice, std::nullopt},
                                           ground_.clock.now() + 2}});
      answeredElsewhere_.insert(id.rawValue);
    } else if (what == 5 && !unread.empty()) {
      const AgentID id = pick(unread);
      note("the result of " + id.rawValue + " is seen elsewhere");
      fold(EventAgentSeen{id});
    } else if (what == 6) {
      note("the daemon sends the fleet afresh");
      FleetState again = model_->state();
      again.seq = ++inbox_.seq;
      model_->replaceState(again);
    } else {
      pause();
    }
  }

  // ---- what the daemon does with the requests, and what the walk expects

  // The owner of the continue field: the agent of the card it was opened on.
  std::string continueOwner() const { return continueOwner_; }
  std::string& shadowOf(const Focus& f) {
    static std::string none;
    if (f.kind == Focus::Kind::reply) return shadow_[f.row];
    if (f.kind == Focus::Kind::continuing && !continueOwner_.empty()) return shadow_[continueOwner_];
    none.clear();
    return none;
  }
  std::string agentOfRow(const std::string& row) const {
    for (const auto& item : controller_->items())
      if (item.id() == row) return item.agent().id.rawValue;
    return "";
  }

  static bool printable(const std::string& text) { return !text.empty(); }

  std::string check() {
    if (!lost_.empty()) return lost_;
    const Focus was = before_.focus;
    const auto requests = daemon_->requests();
    std::vector<Request> fresh(requests.begin() + static_cast<long>(std::min(marked_, requests.size())),
                               requests.end());
    std::erase_if(fresh, [](const Request& r) {
      return std::holds_alternative<RequestSessions>(r) || std::holds_alternative<RequestWeek>(r);
    });
    // Typed text: a field keeps it, nothing acts on a card.
    const bool inField = was.field() || was.kind == Focus::Kind::putAway || before_.held;
    if (printable(typed_) && inField && checking("typed")) {
      if (!fresh.empty())
        return "\"" + typed_ + "\" typed in the " + was.said() + " sent " + std::string(caseName(fresh.front()));
      if (controller_->currentRowText().toStdString() != before_.selected && before_.cards.contains(before_.selected))
        return "\"" + typed_ + "\" typed in the " + was.said() + " moved the selection from " + before_.selected +
               " to " + controller_->currentRowText().toStdString();
      if (controller_->continuing() && !before_.continuing)
        return "\"" + typed_ + "\" typed in the " + was.said() + " opened a continue field";
    }
    // Ctrl+Z and Delete in a field edit its text, as in any text field.
    if ((keyStep_ == Qt::Key_Z || keyStep_ == Qt::Key_Delete) &&
        (was.kind == Focus::Kind::reply || was.kind == Focus::Kind::continuing) && fresh.empty()) {
      if (was.kind == Focus::Kind::continuing && controller_->continuing()) {
        for (QQuickItem* field : all("continueField")) shadowOf(was) = field->property("text").toString().toStdString();
      } else if (was.kind == Focus::Kind::reply) {
        for (QQuickItem* field : all("replyField"))
          if (QQuickItem* card = cardAround(field); card && rowOf(card) == was.row)
            shadow_[was.row] = field->property("text").toString().toStdString();
      }
    }
    // Where typed text went.
    if (printable(typed_)) {
      if (was.kind == Focus::Kind::reply || was.kind == Focus::Kind::continuing) {
        // A click into the field put the caret where it fell, and an arrow
        // in a text of several lines moved it there; every other way in
        // puts it after the text.
        std::string& text = shadowOf(was);
        if (caretByUser_ && before_.caret >= 0 && static_cast<size_t>(before_.caret) <= text.size())
          text.insert(static_cast<size_t>(before_.caret), typed_);
        else
          text += typed_;
      } else if (before_.held) {
        // The rest of the sentence goes with the text kept, wherever Qt's
        // focus is.
        auto at = std::find(kept_.begin(), kept_.end(), before_.heldText);
        if (at != kept_.end())
          *at += typed_;
        else if (before_.heldText.empty())
          kept_.push_back(typed_);
      }
    }
    // Each request: from the card or field that had the keys, with its text.
    for (const Request& r : fresh) {
      if (auto* a = std::get_if<RequestAnswer>(&r)) {
        const std::string row = "q:" + a->_0.question.rawValue;
        const bool fromCard = was.kind == Focus::Kind::card && was.row == row;
        const bool fromField = was.kind == Focus::Kind::reply && was.row == row && keyStep_ == Qt::Key_Return;
        if (!fromCard && !fromField && checking("sent"))
          return "an answer went to " + row + " while the keys were on the " + was.said();
        const std::string text = a->_0.text.value_or("");
        if (a->_0.text && text != shadow_[row] && checking("sent"))
          return "the answer to " + row + " carried \"" + text + "\", typed for it was \"" + shadow_[row] + "\"";
        sent_[a->_0.question.rawValue] = shadow_[row];
        shadow_.erase(row);
        fold(EventAnswerQueued{PendingAnswer{a->_0, ground_.clock.now() + 2}});
      } else if (auto* ask = std::get_if<RequestAsk>(&r)) {
        if ((was.kind != Focus::Kind::continuing || keyStep_ != Qt::Key_Return) && checking("sent"))
          return "a continue was sent while the keys were on the " + was.said();
        const std::string to = ask->_0.target ? "a:" + ask->_0.target->rawValue : "new";
        if (to != continueOwner_ && checking("sent"))
          return "a continue typed for " + continueOwner_ + " went to " + to;
        std::string want = shadow_[continueOwner_];
        want.erase(0, want.find_first_not_of(" "));
        want.erase(want.find_last_not_of(" ") + 1);
        if (ask->_0.text != want && checking("sent"))
          return "the continue carried \"" + ask->_0.text + "\", typed was \"" + want + "\"";
        shadow_.erase(continueOwner_);
        if (ask->_0.target && model_->state().agents.contains(*ask->_0.target)) fold(EventAgentSeen{*ask->_0.target});
      } else if (auto* seen = std::get_if<RequestSeen>(&r)) {
        const bool fromCard = was.kind == Focus::Kind::card && agentOfRowBefore(was.row) == seen->_0.rawValue;
        if (!fromCard && checking("sent"))
          return "the result of " + seen->_0.rawValue + " was cleared with the keys on the " + was.said();
        fold(EventAgentSeen{seen->_0});
      } else if (auto* undo = std::get_if<RequestUndo>(&r)) {
        fold(EventAnswerUndone{undo->_0});
        const std::string row = "q:" + undo->_0.rawValue;
        if (auto it = sent_.find(undo->_0.rawValue); it != sent_.end() && !it->second.empty())
          shadow_[row] = it->second;
      }
    }
    if (!fresh.empty()) settle();
    // The continue field's owner: the agent of the card it opened on, by
    // a key of the cards or its Continue button.
    const bool opened = !before_.continuing || !clickedContinueRow_.empty() ||
                        (was.kind == Focus::Kind::card && was.row.starts_with("r:") &&
                         (typed_ == "r" || typed_ == "1" || typed_ == "2"));
    if (controller_->continuing() && opened) {
      std::string row = was.kind == Focus::Kind::card ? was.row : before_.selected;
      if (clickedContinueRow_.size()) row = clickedContinueRow_;
      continueOwner_ = "a:" + agentOfRowBefore(row);
      // A digit puts its next step in the field, unless the key was refused
      // (the selection had just moved by itself).
      if (typed_ == "1" || typed_ == "2") {
        const std::string step = NextSteps::from(UntrustedText(kStepSummary))[static_cast<size_t>(typed_[0] - '1')];
        if (controller_->draft(continueOwner_) == step) shadow_[continueOwner_] = step;
      }
    } else if (!controller_->continuing()) {
      continueOwner_.clear();
    }
    // Owners that went: their text is kept.
    std::set<std::string> agents;
    for (const auto& [id, agent] : model_->state().agents) agents.insert("a:" + id.rawValue);
    std::set<std::string> rows;
    for (const auto& item : controller_->items()) rows.insert(item.id());
    for (auto it = shadow_.begin(); it != shadow_.end();) {
      const bool gone = it->first.starts_with("a:") ? !agents.contains(it->first) : !rows.contains(it->first);
      if (gone && !it->second.empty()) kept_.push_back(it->second);
      it = gone ? shadow_.erase(it) : std::next(it);
    }
    if (!putAway_.empty()) {
      if (auto at = std::find(kept_.begin(), kept_.end(), putAway_); at != kept_.end()) kept_.erase(at);
    }
    // Space or Return on Put away presses it.
    const bool pressed = was.kind == Focus::Kind::putAway && (typed_ == " " || keyStep_ == Qt::Key_Return);
    if (((keyStep_ == Qt::Key_Delete && was.kind == Focus::Kind::kept) || pressed) && !was.text.empty()) {
      if (auto at = std::find(kept_.begin(), kept_.end(), was.text); at != kept_.end()) kept_.erase(at);
    }
    // Every field shows its own owner's text.
    for (QQuickItem* field : all("replyField")) {
      QQuickItem* card = cardAround(field);
      const std::string row = card ? rowOf(card) : "";
      if (row.empty() || !rows.contains(row)) continue;
      const std::string shown = field->property("text").toString().toStdString();
      if (shown != shadow_[row] && checking("fields"))
        return "the Reply field of " + row + " shows \"" + shown + "\", typed for it was \"" + shadow_[row] + "\"";
    }
    if (controller_->continuing() && !continueOwner_.empty())
      for (QQuickItem* field : all("continueField")) {
        const std::string shown = field->property("text").toString().toStdString();
        if (shown != shadow_[continueOwner_] && checking("fields"))
          return "the continue field of " + continueOwner_ + " shows \"" + shown + "\", typed for it was \"" +
                 shadow_[continueOwner_] + "\"";
      }
    // What was typed and not sent is in view.
    std::multiset<std::string> shownKept, wantKept;
    for (QQuickItem* kept : all("keptField"))
      if (const QString text = kept->property("text").toString(); !text.isEmpty()) shownKept.insert(text.toStdString());
    for (const auto& text : kept_) wantKept.insert(text);
    if (shownKept != wantKept && checking("kept")) {
      std::string say = "the kept texts are [";
      for (const auto& t : shownKept) say += "\"" + t + "\" ";
      say += "], typed and not sent was [";
      for (const auto& t : wantKept) say += "\"" + t + "\" ";
      return say + "]";
    }
    // A reopen gives the keys back to the field that had them.
    if (reopened_ && (was.kind == Focus::Kind::reply || was.kind == Focus::Kind::continuing) && checking("reopen")) {
      const bool stays = was.kind == Focus::Kind::continuing ? controller_->continuing() : rows.contains(was.row);
      Focus now = focus();
      if (stays && !waitUntil([&] { return (now = focus()).kind == was.kind && now.row == was.row; }, 1000)) {
        QQuickItem* item = window().activeFocusItem();
        return "reopened, the keys are on the " + now.said() + " (" +
               (item ? std::string(item->metaObject()->className()) : "none") + "), not on the " + was.said() +
               "; replying " + std::to_string(controller_->replying()) + ", continuing " +
               std::to_string(controller_->continuing()) + ", selected " + controller_->currentRowText().toStdString() +
               ", field row " + controller_->property("fieldRow").toString().toStdString() + ", reply fields shown " +
               std::to_string(all("replyField").size());
      }
    }
    // The focused card is the selected card.
    Focus now = focus();
    if (now.kind == Focus::Kind::card && checking("focus") &&
        !waitUntil(
            [&] {
              return (now = focus()).kind != Focus::Kind::card ||
                     now.row == controller_->currentRowText().toStdString();
            },
            1000))
      return "the focus is on " + now.row + ", the keys act on " + controller_->currentRowText().toStdString();
    return "";
  }

  // The kept text with the keys, by its id; the controller of older code
  // has none (0).
  uint64_t keptWithKeys() const { return static_cast<uint64_t>(controller_->property("keptWithKeys").toInt()); }

  std::string agentOfRowBefore(const std::string& row) {
    if (row.starts_with("r:")) return row.substr(2, row.rfind(':') - 2);
    if (row.starts_with("q:")) {
      const auto& qs = model_->state().questions;
      if (auto it = qs.find(QuestionID(row.substr(2))); it != qs.end()) return it->second.agent.rawValue;
    }
    return agentOfRow(row);
  }

  void afterStep() {
    // A key that is not typing, or a reopen, puts the caret where the app
    // decides again.
    if (keyStep_ != 0 || reopened_ || (!typed_.empty() && !before_.focus.field())) caretByUser_ = false;
    if (clickedField_) caretByUser_ = true;
    const bool arrow = keyStep_ == Qt::Key_Up || keyStep_ == Qt::Key_Down;
    if (arrow && before_.focus.field()) caretByUser_ = true;
    clickedField_ = false;
    reopened_ = false;
    putAway_.clear();
    clickedContinueRow_.clear();
  }

  uint64_t seed_;
  int steps_;
  std::mt19937_64 rng_;
  ManualInbox inbox_;
  testing::ModelServices<>& ground_ = inbox_.ground;
  std::unique_ptr<AppModel>& model_ = inbox_.model;
  std::unique_ptr<FakeDaemon>& daemon_ = inbox_.daemon;
  std::unique_ptr<InboxController>& controller_ = inbox_.controller;
  int arrived_ = 0;
  std::vector<std::string> log_;
  Before before_;
  size_t marked_ = 0;
  std::string typed_;
  int keyStep_ = 0;
  bool reopened_ = false;
  bool clickedField_ = false, caretByUser_ = false;
  std::string putAway_, clickedContinueRow_, lost_;
  std::map<std::string, std::string> shadow_;  // what was typed for each owner
  std::map<std::string, std::string> sent_;    // each answered question's text
  std::vector<std::string> kept_;              // typed, not sent, its owner gone
  std::set<std::string> answeredElsewhere_;
  std::vector<std::string>* warnings_ = nullptr;
  std::string continueOwner_;
};

TEST(InboxWalkGui, EveryKeyActsOnTheCardThatHasIt) {
  ORVANE_REQUIRE_X_KEYS();
  const int steps = envNumber("ORVANE_WALK_STEPS", 150);
  std::vector<uint64_t> seeds;
  if (const int one = envNumber("ORVANE_WALK_SEED", -1); one >= 0)
    seeds.push_back(static_cast<uint64_t>(one));
  else
    for (int s = 1; s <= envNumber("ORVANE_WALK_SEEDS", 6); ++s) seeds.push_back(static_cast<uint64_t>(s));
  int failed = 0;
  for (uint64_t seed : seeds) {
    std::cerr << "walk: seed " << seed << "\n";
    Walk walk(seed, steps);
    const std::string fault = walk.run();
    if (!fault.empty()) {
      ++failed;
      ADD_FAILURE() << fault << "\nreplay: ORVANE_WALK_SEED=" << seed << " ORVANE_WALK_STEPS=" << steps;
    }
  }
  std::cerr << "walk: " << seeds.size() - failed << " of " << seeds.size() << " seeds kept every promise\n";
}

}  // namespace
}  // namespace orvane
