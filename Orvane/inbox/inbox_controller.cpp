#include "Orvane/inbox/inbox_controller.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <filesystem>

#include "KelvoCore/brand.h"
#include "KelvoCore/heap_reserve.h"
#include "KelvoCore/next_steps.h"
#include "KelvoCore/protocol.h"
#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "Orvane/app_model.h"
#include "Orvane/clock.h"
#include "Orvane/inbox/inbox_format.h"

namespace orvane {

using namespace kelvo;
namespace fs = std::filesystem;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

const Question* questionOf(const InboxItem* item) {
  if (!item) return nullptr;
  const auto* c = std::get_if<InboxItem::QuestionCase>(&item->item);
  return c ? &c->question : nullptr;
}

const TurnRecord* turnOf(const InboxItem* item) {
  if (!item) return nullptr;
  const auto* c = std::get_if<InboxItem::ResultCase>(&item->item);
  return c ? &c->turn : nullptr;
}

// A key that types text (a letter, digit, space or mark), not a control key.
bool isTyped(const std::string& chars) {
  return !chars.empty() && static_cast<unsigned char>(chars[0]) >= 0x20 && chars != "\x7f";
}

bool isReplyChoice(const Choice& choice) { return std::holds_alternative<ChoiceReply>(choice); }
bool takesText(const Choice& choice) {
  return isReplyChoice(choice) || std::holds_alternative<ChoiceSendBack>(choice);
}

// Daemon and server sentences can carry outside text (an ssh error, a path).
std::string sentence(const std::string& text) { return UntrustedText::clean(text, 500); }

constexpr size_t kSessionsWithCards = 5;
constexpr size_t kSessionsAlone = 3;
constexpr int kTrimAfterHideMs = 500;
// How long a selection that moved by itself shows before a key acts on it:
// long enough to be seen, and for a screen reader to start saying it.
constexpr double kSeeSelection = 1.0;

// The keys that answer or clear the selected row at once.
bool answersRow(const std::string& chars) { return chars == "e" || chars == "1" || chars == "2" || chars == "3"; }

// The keys that act on the selected row (those, and reply, continue, open),
// which typed text must never reach.
bool actsOnRow(int key, const std::string& chars) {
  return answersRow(chars) || chars == "o" || chars == "r" || key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

void openDirectoryOnDesktop(const std::string& directory) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(directory)));
}

InboxController::InboxController(AppModel& model, Clock& clock, FolderOpener opener, QObject* parent)
    : QObject(parent),
      model_(model),
      clock_(clock),
      opener_(opener ? std::move(opener) : FolderOpener(openDirectoryOnDesktop)),
      rows_(clock, model.paths().home.string()) {
  rows_.setDraftSource([this](const std::string& row) -> const std::string& { return drafts_.text(row); });
  connect(&model_, &AppModel::stateChanged, this, &InboxController::follow);
  connect(&model_, &AppModel::activityChanged, this, [this](const AgentID& agent) {
    follow(FleetChange{.everything = false, .agents = {agent}, .questions = {}});
  });
  connect(&model_, &AppModel::connectedChanged, this, [this] {
    Q_EMIT headerChanged();
    if (shown_) scope_.spawn(loadSessions());
  });
  connect(&model_, &AppModel::helperChanged, this, &InboxController::headerChanged);
  connect(&model_, &AppModel::focusChanged, this, &InboxController::focusRequested);
  connect(&model_, &AppModel::noticeChanged, this, &InboxController::footerChanged);
  connect(&model_, &AppModel::toastChanged, this, &InboxController::footerChanged);
  connect(&model_, &AppModel::weekChanged, this, &InboxController::footerChanged);
  refresh();
}

InboxController::~InboxController() = default;

// ---- rows

std::vector<DiscoveredSession> InboxController::shownSessions() const { return shownSessions(!inboxEmpty()); }

std::vector<DiscoveredSession> InboxController::shownSessions(bool withCards) const {
  const size_t limit = withCards ? kSessionsWithCards : kSessionsAlone;
  return {sessions_.begin(), sessions_.begin() + static_cast<long>(std::min(limit, sessions_.size()))};
}

std::vector<std::string> InboxController::rowIDs() const {
  std::vector<std::string> ids;
  for (const InboxItem* item : cards()) ids.push_back(item->id());
  for (const auto& session : shownSessions()) ids.push_back("s:" + session.id());
  return ids;
}

std::optional<DiscoveredSession> InboxController::currentSession() const {
  if (!selected_) return std::nullopt;
  for (auto& session : shownSessions())
    if ("s:" + session.id() == *selected_) return session;
  return std::nullopt;
}

// The rows own the items: the cards are the rows that carry one, first in
// the list. Read afresh each time, so a view asking in the middle of an
// update sees the rows as they stand.
std::vector<const InboxItem*> InboxController::cards() const {
  std::vector<const InboxItem*> out;
  for (const auto& row : rows_.rows()) {
    if (!row.item) break;
    out.push_back(&*row.item);
  }
  return out;
}

bool InboxController::inboxEmpty() const { return rows_.rows().empty() || !rows_.rows().front().item; }

const InboxItem* InboxController::itemWithID(const std::string& id) const {
  const InboxRow* row = rows_.find(id);
  return row && row->item ? &*row->item : nullptr;
}

const InboxItem* InboxController::current() const {
  if (currentSession()) return nullptr;
  if (selected_)
    if (const InboxItem* item = itemWithID(*selected_)) return item;
  return inboxEmpty() ? nullptr : &*rows_.rows().front().item;
}

std::vector<InboxItem> InboxController::items() const {
  std::vector<InboxItem> out;
  for (const InboxItem* item : cards()) out.push_back(*item);
  return out;
}

void InboxController::refresh() {
  const FleetState& state = model_.state();
  asked_.clear();
  askedBy_.clear();
  for (const auto& [id, question] : state.questions) {
    asked_[question.agent].insert(id);
    askedBy_.emplace(id, question.agent);
  }
  rowsByAgent_.clear();
  std::vector<InboxRow> rows;
  bool withCards = false;
  for (const auto& [id, agent] : state.agents) {
    std::vector<InboxRow> own = rowsOf(id);
    std::vector<std::string>& ids = rowsByAgent_[id];
    for (auto& row : own) {
      withCards = withCards || row.item;
      ids.push_back(row.id);
      rows.push_back(std::move(row));
    }
    if (ids.empty()) rowsByAgent_.erase(id);
  }
  for (auto& row : sessionRows(withCards)) rows.push_back(std::move(row));
  beforeRowsChange([&rows](const std::string& id) {
    return std::any_of(rows.begin(), rows.end(), [&](const InboxRow& row) { return row.id == id; });
  });
  sessionsWithCards_ = withCards;
  rows_.update(std::move(rows));
  settled();
  afterRowsChange();
}

void InboxController::follow(const FleetChange& change) {
  sayAnswersTaken();
  if (change.everything) return refresh();
  const FleetState& state = model_.state();
  std::vector<AgentID> agents = change.agents;
  for (const QuestionID& question : change.questions) {
    if (auto was = askedBy_.find(question); was != askedBy_.end()) {
      agents.push_back(was->second);
      if (auto own = asked_.find(was->second);
          own != asked_.end() && own->second.erase(question) && own->second.empty())
        asked_.erase(own);
      askedBy_.erase(was);
    }
    if (auto now = state.questions.find(question); now != state.questions.end()) {
      agents.push_back(now->second.agent);
      asked_[now->second.agent].insert(question);
      askedBy_.emplace(question, now->second.agent);
    }
  }
  std::sort(agents.begin(), agents.end());
  agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
  std::vector<std::pair<AgentID, std::vector<InboxRow>>> next;
  std::set<std::string> changing, coming;
  for (const AgentID& agent : agents) {
    if (auto shown = rowsByAgent_.find(agent); shown != rowsByAgent_.end())
      changing.insert(shown->second.begin(), shown->second.end());
    next.emplace_back(agent, rowsOf(agent));
    for (const InboxRow& row : next.back().second) coming.insert(row.id);
  }
  beforeRowsChange(
      [&](const std::string& id) { return coming.contains(id) || (!changing.contains(id) && rows_.find(id)); });
  for (auto& [agent, rows] : next) redo(agent, std::move(rows));
  // The cards coming or going changes how many sessions are shown.
  if (!inboxEmpty() != sessionsWithCards_)
    refreshSessions();
  else
    settled();
  afterRowsChange();
}

void InboxController::refreshSessions() {
  sessionsWithCards_ = !inboxEmpty();
  // A session's own draft lives as long as the session is listed, shown or not.
  beforeRowsChange([this](const std::string& id) { return rows_.find(id) != nullptr; });
  rows_.update(InboxRow::Kind::session, sessionRows(sessionsWithCards_));
  settled();
  afterRowsChange();
}

// Puts the agent's rows in place and takes out those it no longer has.
void InboxController::redo(const AgentID& agent, std::vector<InboxRow> rows) {
  auto shown = rowsByAgent_.find(agent);
  if (shown != rowsByAgent_.end())
    for (const std::string& id : shown->second)
      if (std::none_of(rows.begin(), rows.end(), [&](const InboxRow& row) { return row.id == id; })) rows_.remove(id);
  std::vector<std::string> ids;
  for (auto& row : rows) {
    ids.push_back(row.id);
    rows_.put(std::move(row));
  }
  if (!ids.empty())
    rowsByAgent_.insert_or_assign(agent, std::move(ids));
  else if (shown != rowsByAgent_.end())
    rowsByAgent_.erase(shown);
}

// The agent's cards, in no order, then its working row. A card whose item
// has not changed keeps it, so only new or changed cards copy the agent
// and its turns.
std::vector<InboxRow> InboxController::rowsOf(const AgentID& id) const {
  const FleetState& state = model_.state();
  std::vector<InboxRow> rows;
  std::vector<QuestionID> asked;
  if (auto own = asked_.find(id); own != asked_.end()) asked.assign(own->second.begin(), own->second.end());
  for (const InboxEntry& entry : state.inboxEntriesOf(id, asked)) {
    InboxRow row;
    row.kind = entry.question ? InboxRow::Kind::question : InboxRow::Kind::result;
    row.id = entry.id();
    InboxEntry::Rank rank = entry.rank();
    row.when = rank.when;
    row.tie = std::move(rank.tie);
    const InboxRow* old = rows_.find(row.id);
    if (old && old->item && entry.sameAs(*old->item))
      row.item = old->item;
    else
      row.item = std::make_shared<const InboxItem>(entry.item());
    rows.push_back(std::move(row));
  }
  auto found = state.agents.find(id);
  if (found == state.agents.end() || found->second.phase() != AgentPhase::working) return rows;
  // Working agents as the fleet lists them: the latest change first.
  const Agent& agent = found->second;
  InboxRow row;
  row.kind = InboxRow::Kind::working;
  row.id = "w:" + agent.id.rawValue;
  row.when = -agent.updatedAt;
  row.tie = agent.id.rawValue;
  row.title = agent.title;
  const auto activity = model_.activity().find(agent.id);
  row.activity = inbox::activityLine(
      agent, activity == model_.activity().end() ? std::nullopt : std::optional<std::string>(activity->second));
  rows.push_back(std::move(row));
  return rows;
}

std::vector<InboxRow> InboxController::sessionRows(bool withCards) const {
  std::vector<InboxRow> rows;
  for (auto& session : shownSessions(withCards)) {
    InboxRow row;
    row.kind = InboxRow::Kind::session;
    row.id = "s:" + session.id();
    row.when = static_cast<double>(rows.size());
    row.session = std::move(session);
    rows.push_back(std::move(row));
  }
  return rows;
}

void InboxController::settled() {
  const std::string was = drawn_;
  followSelection();
  // A card that becomes current by itself (the one selected was answered)
  // is brought into view as a move there would, so its row is made and
  // takes the focus.
  if (drawn_ != was && !drawn_.empty())
    if (const int row = rows_.indexOf(drawn_); row >= 0) Q_EMIT scrollTo(row);
  placeSelectedRow();
  Q_EMIT headerChanged();
}

// Redraws the selected look when the row it falls on changes.
void InboxController::followSelection() {
  std::string drawn;
  if (auto session = currentSession())
    drawn = "s:" + session->id();
  else if (const InboxItem* item = current())
    drawn = item->id();
  if (drawn == drawn_) return;
  // Moved on from a card this inbox answered or cleared, or back to one the
  // user took an answer back from: as the user asked.
  if ((rows_.find(drawn_) || !leftByUser_.contains(drawn_)) && drawn != comingBack_) movedAt_ = clock_.elapsed();
  drawn_ = std::move(drawn);
  rows_.setSelected(drawn_);
  Q_EMIT currentChanged();
  placeSelectedRow();
}

// Said once the rows of a change are all in place: the list applies what
// changed before it takes a new current item, so the item is never one
// the change has moved.
void InboxController::placeSelectedRow() {
  const int row = drawn_.empty() ? -1 : rows_.indexOf(drawn_);
  if (row == selectedRow_) return;
  selectedRow_ = row;
  Q_EMIT selectedRowChanged();
}

void InboxController::setSelected(std::optional<std::string> id) {
  if (id == selected_) return;
  selected_ = std::move(id);
  // The fields close; what was typed in them stays with its card or agent.
  setError(std::nullopt);
  setContinuing(false);
  setReplying(false);
  Q_EMIT selectedChanged();
  followSelection();
  if (selected_)
    if (const int row = rows_.indexOf(*selected_); row >= 0) Q_EMIT scrollTo(row);
}

void InboxController::select(const QString& rowId) {
  setSelected(rowId.toStdString());
  userMoved();
}

// ---- the window and the shell

void InboxController::show() {
  shown_ = true;
  // Opened again, the window gives the keys back to the field that had
  // them, its caret after the text; else to the selected card.
  const bool field = replying_ && typingIn();
  if (!field) {
    setContinuing(false);
    setReplying(false);
    setListFocused(true);
  } else {
    // Once the view has made the field again.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (replying_) Q_EMIT fieldWanted();
        },
        Qt::QueuedConnection);
  }
  focusRequested();
  // Opening the window is the user's own move to what it shows.
  userMoved();
  // The list made its cards afresh: back to the selected one.
  if (selected_)
    if (const int row = rows_.indexOf(*selected_); row >= 0) Q_EMIT scrollTo(row);
  model_.run(model_.loadWeek());
  scope_.spawn(loadSessions());
}

// A field that has the keys keeps them while the window is away.
void InboxController::hide() { shown_ = false; }

void InboxController::handBackMemory() {
  // The cards are deleted later, from the event loop; glibc keeps what
  // they freed unless told, and the telling takes milliseconds: not on the
  // thread that draws.
  QTimer::singleShot(kTrimAfterHideMs, this, [] { HeapTrimmer::process().request(); });
}

void InboxController::focusAgent(const QString& agent) {
  if (agent.isEmpty()) return;
  model_.setFocus(AgentID(agent.toStdString()));
  focusRequested();
}

void InboxController::focusRequested() {
  const auto focus = model_.focus();
  if (!focus) return;
  for (const InboxItem* item : cards())
    if (item->agent().id == *focus) {
      setSelected(item->id());
      userMoved();
      break;
    }
  model_.setFocus(std::nullopt);
}

// The latest load wins: a reload started by a connection change makes an
// earlier one's answer stale.
Task<void> InboxController::loadSessions() {
  const uint64_t load = ++sessionLoads_;
  std::vector<DiscoveredSession> sessions = co_await model_.terminalSessions();
  if (load != sessionLoads_) co_return;
  sessions_ = std::move(sessions);
  refreshSessions();
}

// ---- keys

bool InboxController::key(int key, int modifiers, const QString& text, bool autoRepeat) {
  if (autoRepeat) return false;
  const int mods = modifiers & ~Qt::KeypadModifier;
  const std::string chars = text.toStdString();
  // Who has the keys decides what they do: a field or a kept text takes
  // every letter, digit and space, however long the pause.
  const inbox::Keys at = keys();
  if (at.at == inbox::Keys::At::field) return keyForField(key, mods, chars);
  if (at.at == inbox::Keys::At::kept) return keyForKept(at.kept, key, mods, chars);
  if (mods & Qt::ControlModifier) {
    if (key != Qt::Key_Z || (mods & Qt::ShiftModifier)) return false;
    undo();
    return true;
  }
  if (key == Qt::Key_Escape && model_.toast()) {
    undo();
    return true;
  }
  // Every key that acts on a row waits until a row that moved there by
  // itself has shown.
  if (actsOnRow(key, chars) && !mayAct()) return true;
  if (chars == "j") return move(+1), true;
  if (chars == "k") return move(-1), true;
  if (chars == "e") return clear(), true;
  if (chars == "o") return openFolder(), true;
  if (chars == "1" || chars == "2" || chars == "3") {
    const int n = chars[0] - '0';
    const InboxItem* item = current();
    if (const TurnRecord* turn = turnOf(item)) {
      if (!turn->outcome) return false;
      const auto steps = NextSteps::from(turn->outcome->summary);
      if (steps.size() < static_cast<size_t>(n)) return false;
      openContinue();
      setReply(steps[static_cast<size_t>(n - 1)]);
      return true;
    }
    const Question* question = questionOf(item);
    const Option* option = question ? question->option(n) : nullptr;
    if (!option) return false;
    if (isReplyChoice(option->choice))
      replyHere();
    else
      answer(*question, *option);
    return true;
  }
  if (chars == "r") {
    const InboxItem* item = current();
    if (turnOf(item)) return openContinue(), true;
    if (const Question* question = questionOf(item)) {
      if (!question->allowsText) return false;
      replyHere();
      return true;
    }
    if (currentSession()) return openContinue(), true;
    return false;
  }
  switch (key) {
    case Qt::Key_Down: return move(+1), true;
    case Qt::Key_Up: return move(-1), true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (!currentSession()) return false;
      openContinue();
      return true;
    default: return false;
  }
}

// ---- answers, clearing, moving

void InboxController::move(int step) {
  const auto ids = rowIDs();
  if (ids.empty()) return;
  std::optional<std::string> at;
  if (auto session = currentSession())
    at = "s:" + session->id();
  else if (const InboxItem* item = current())
    at = item->id();
  long start = 0;
  if (at)
    if (auto found = std::find(ids.begin(), ids.end(), *at); found != ids.end()) start = found - ids.begin();
  const long target = std::clamp(start + step, 0L, static_cast<long>(ids.size()) - 1);
  setSelected(ids[static_cast<size_t>(target)]);
  userMoved();
}

void InboxController::answer(const Question& question, const Option& option) {
  const std::string row = "q:" + question.id.rawValue;
  std::optional<std::string> text;
  if (takesText(option.choice)) text = drafts_.text(row);
  // Taken back, the answer gives its card the text typed for it.
  if (drafts_.text(row).empty())
    answeredDrafts_.erase(row);
  else
    answeredDrafts_.insert_or_assign(row, std::pair(drafts_.who(row), drafts_.text(row)));
  leftByUser_.insert(row);
  scope_.spawn(answerTask(question, option, std::move(text)));
}

Task<void> InboxController::answerTask(Question question, Option option, std::optional<std::string> text) {
  const std::string row = "q:" + question.id.rawValue;
  const QuestionID id = question.id;
  std::string title;
  if (auto agent = model_.state().agents.find(question.agent); agent != model_.state().agents.end())
    title = agent->second.title;
  Unsaid unsaid{inbox::answered(option, title), option.choice};
  unsaid_.insert_or_assign(id, std::move(unsaid));
  const auto refused = co_await model_.answer(std::move(question), std::move(option), std::move(text), false);
  if (refused) {
    leftByUser_.erase(row);
    unsaid_.erase(id);
    refuse(*refused);
    co_return;
  }
  sayAnswer(id);
  answerStands_ = true;
  setError(std::nullopt);
  drafts_.forget(row);
  draftWritten(row);
  if (replyTo_ && replyTo_->row == row) setReplying(false);
  setListFocused(true);
}

void InboxController::answerOption(const QString& rowId, int key) {
  const InboxItem* item = itemWithID(rowId.toStdString());
  const Question* question = questionOf(item);
  if (const Option* option = question ? question->option(key) : nullptr) answer(*question, *option);
}

void InboxController::submitReply(const QString& rowId) {
  const InboxItem* item = itemWithID(rowId.toStdString());
  const Question* question = questionOf(item);
  if (!question) return;
  for (const Option& option : question->options)
    if (takesText(option.choice)) return answer(*question, option);
}

bool InboxController::optionEnabled(const QString& rowId, int key) const {
  const InboxItem* item = itemWithID(rowId.toStdString());
  const Question* question = questionOf(item);
  const Option* option = question ? question->option(key) : nullptr;
  if (!option || !isReplyChoice(option->choice)) return true;
  return !text::trimmedOf(drafts_.text(rowId.toStdString()), " \t").empty();
}

void InboxController::clear() {
  const InboxItem* item = current();
  if (!item) return;
  if (turnOf(item)) {
    leftByUser_.insert(item->id());
    scope_.spawn(seenTask(item->agent().id));
  } else if (const Question* question = questionOf(item)) {
    const auto done = std::find_if(question->options.begin(), question->options.end(), [](const Option& option) {
      return std::holds_alternative<ChoiceMarkDone>(option.choice);
    });
    // Moving on would leave the question behind unanswered without a word:
    // the selection stays, and the user hears why and what answers it.
    if (done == question->options.end()) return say(inbox::notCleared(*question));
    answer(*question, *done);
  }
  move(+1);
}

void InboxController::say(const std::string& notice) {
  if (model_.notice() == notice)
    model_.announce(q(notice));
  else
    model_.setNotice(notice);
}

Task<void> InboxController::seenTask(AgentID agent) {
  Request seen = RequestSeen{std::move(agent)};
  co_await model_.request(std::move(seen));
}

// A card on its way out (its row gone, its view still fading) takes no
// click: the selection would fall back on another card, which would act.
void InboxController::continueCard(const QString& rowId) {
  if (!rows_.find(rowId.toStdString())) return;
  select(rowId);
  openContinue();
}

void InboxController::clearCard(const QString& rowId) {
  if (!rows_.find(rowId.toStdString())) return;
  select(rowId);
  clear();
}

void InboxController::openCardFolder(const QString& rowId) {
  if (!rows_.find(rowId.toStdString())) return;
  select(rowId);
  openFolder();
}

void InboxController::undo() {
  if (!model_.toast() && answerStands_) return sayUndoTooLate();
  answerStands_ = false;
  if (const auto& toast = model_.toast()) comingBack_ = "q:" + toast->question.rawValue;
  model_.run(model_.undo());
}

// ---- what an answer says

void InboxController::setScreenReaderProbe(std::function<bool()> probe) { screenReader_ = std::move(probe); }

void InboxController::sayAnswer(const QuestionID& question) {
  auto found = unsaid_.find(question);
  if (found == unsaid_.end()) return;
  std::string said = std::move(found->second.sentence);
  unsaid_.erase(found);
  // Read at the default rate the sentence outlasts the default window, so
  // a screen reader's user learns once where to make it longer.
  if (!undoTipSaid_ && (screenReader_ ? screenReader_() : QAccessible::isActive())) {
    undoTipSaid_ = true;
    said += " " + inbox::undoWindowTip(model_.state().settings.undoSeconds);
  }
  model_.announce(q(said));
}

// The daemon's event that takes the card away comes before its reply: said
// here, the sentence goes ahead of the next card, which takes the focus
// once the rows have changed.
void InboxController::sayAnswersTaken() {
  if (unsaid_.empty()) return;
  const auto& pending = model_.state().pending;
  std::vector<QuestionID> taken;
  for (const auto& [question, unsaid] : unsaid_)
    if (auto held = pending.find(question); held != pending.end() && held->second.answer.choice == unsaid.choice)
      taken.push_back(question);
  for (const QuestionID& question : taken) sayAnswer(question);
}

void InboxController::sayUndoTooLate() { say(std::string(inbox::kTooLateToUndo)); }

// ---- the continue field

void InboxController::openContinue() {
  // The field sends to the row it opened on, whatever arrives or leaves
  // before Return; that row stays the selected one.
  continueTo_ = {};
  if (auto session = currentSession()) {
    continueTo_.owner = "s:" + session->id();
    continueTo_.who = std::string(shortName(session->harness));
    continueTo_.session = std::move(session);
  } else if (const InboxItem* item = current()) {
    continueTo_.owner = "a:" + item->agent().id.rawValue;
    continueTo_.agent = item->agent().id;
    continueTo_.who = inbox::agentName(item->agent());
  }
  pinSelection();
  setContinuing(true);
  // The field shows its new owner's text.
  Q_EMIT replyChanged();
  // The field exists only after the view has drawn `continuing`.
  QMetaObject::invokeMethod(this, [this] { if (continuing_) setReplying(true); }, Qt::QueuedConnection);
}

void InboxController::closeContinue() {
  setContinuing(false);
  setReplying(false);
  setListFocused(true);
}

void InboxController::sendContinue() {
  // One send at a time: a second Return while the first is on its way would
  // adopt the session twice or hand the agent the same text twice.
  if (sending_) return;
  const std::string text(text::trimmed(drafts_.text(continueTo_.owner)));
  if (text.empty()) return;
  if (continueTo_.agent && !model_.state().agents.contains(*continueTo_.agent))
    return refuse(continueTo_.who + " is gone: nothing was sent.");
  sending_ = true;
  // The sentence names the agent it went to; a new task has none yet.
  std::string sent = "Sent. The answer lands here.";
  if (!continueTo_.who.empty()) sent = "Sent to " + continueTo_.who + ". The answer lands here.";
  scope_.spawn(sendTask(text, continueTo_.owner, continueTo_.session, continueTo_.agent, std::move(sent)));
}

Task<void> InboxController::sendTask(std::string text, std::string owner, std::optional<DiscoveredSession> session,
                                     std::optional<AgentID> card, std::string sent) {
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{sending_};
  std::optional<AgentID> target = std::move(card);
  if (session) {
    Request adopt = RequestAdopt{*session};
    Reply reply = co_await model_.request(std::move(adopt));
    if (auto* agent = std::get_if<ReplyAgent>(&reply)) {
      target = agent->_0;
    } else {
      auto* error = std::get_if<ReplyError>(&reply);
      refuse(error ? error->message : "Could not pick up that session.");
      co_return;
    }
  }
  Ask ask;
  ask.text = std::move(text);
  if (!target) ask.workspace = model_.workspace();
  ask.target = target;
  ask.source = AskSource::text;
  Request send = RequestAsk{std::move(ask)};
  Reply reply = co_await model_.request(std::move(send));
  if (std::holds_alternative<ReplyAsked>(reply)) {
    // Sent: the text and its field go before the session's row does, which
    // would otherwise read as the field's owner going with the text unsent.
    drafts_.forget(owner);
    Q_EMIT replyChanged();
    if (continueTo_.owner == owner) {
      setContinuing(false);
      setReplying(false);
      setListFocused(true);
    }
    if (session) {
      const std::string id = session->id();
      std::erase_if(sessions_, [&](const DiscoveredSession& s) { return s.id() == id; });
      refreshSessions();
    }
    model_.setNotice(sent);
  } else if (auto* error = std::get_if<ReplyError>(&reply)) {
    refuse(error->message);
  } else {
    refuse("Unexpected reply.");
  }
}

// ---- folders

void InboxController::openFolder() {
  if (auto session = currentSession()) return openPath(session->workspace);
  const InboxItem* item = current();
  if (!item) return;
  const Agent& agent = item->agent();
  // An agent adopted from a terminal session works in a folder on this
  // computer, like one created here; only remote and cloud folders are elsewhere.
  if (isLocal(agent.origin))
    openPath(agent.workspace);
  else
    model_.setNotice(inbox::remoteFolderNotice(agent));
}

// Only an existing directory, links resolved, is handed to the desktop: a
// path naming a file (or a link to one) would open that file with whatever
// program the desktop has for it.
void InboxController::openPath(const std::string& path) {
  std::error_code error;
  const fs::path given(path);
  fs::path real;
  if (given.is_absolute()) real = fs::canonical(given, error);
  if (!given.is_absolute() || error || !fs::is_directory(real, error)) {
    model_.setNotice(inbox::goneFolderNotice(path));
    return;
  }
  opener_(real.string());
}

// ---- typed text never acts on a card

std::optional<std::string> InboxController::typingIn() const {
  if (!replying_) return std::nullopt;
  if (continuing_) return continueTo_.owner;
  if (replyTo_) return replyTo_->row;
  return std::nullopt;
}

void InboxController::replyOn(const InboxItem* item) {
  if (!questionOf(item)) return;
  replyTo_ = ReplyTo{item->id(), inbox::agentName(item->agent())};
  pinSelection();
}

void InboxController::pinSelection() {
  if (drawn_.empty() || selected_ == drawn_) return;
  selected_ = drawn_;
  Q_EMIT selectedChanged();
}

void InboxController::enterField(const QString& rowId) {
  const InboxItem* item = itemWithID(rowId.toStdString());
  if (!questionOf(item) || continuing_) return;
  // Qt gave the focus back to the field of a card no longer selected (its
  // focus scope kept it): the keys are the selected card's.
  if (item->id() != drawn_) {
    QMetaObject::invokeMethod(this, &InboxController::cardsWanted, Qt::QueuedConnection);
    return;
  }
  leaveKept();
  replyOn(item);
  if (!replying_) {
    replying_ = true;
    Q_EMIT replyingChanged();
  }
  Q_EMIT replyChanged();
}

void InboxController::writeDraft(const QString& rowId, const QString& text) {
  const std::string owner = rowId.toStdString();
  const InboxItem* item = itemWithID(owner);
  // A card on its way out keeps no new text: its draft was kept already.
  if (!questionOf(item)) return;
  std::string typed = text.toStdString();
  if (drafts_.text(owner) == typed) return;
  drafts_.write(owner, inbox::agentName(item->agent()), std::move(typed));
  draftWritten(owner);
}

void InboxController::draftWritten(const std::string& owner) {
  rows_.draftChanged(owner);
  Q_EMIT replyChanged();
}

bool InboxController::ownerStays(const std::string& owner,
                                 const std::function<bool(const std::string& row)>& rowStays) const {
  if (owner.starts_with("a:")) return model_.state().agents.contains(AgentID(owner.substr(2)));
  if (owner.starts_with("s:"))
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const DiscoveredSession& session) { return "s:" + session.id() == owner; });
  if (owner.starts_with("q:")) return rowStays(owner);
  return true;  // a new task's
}

std::string InboxController::whoOf(const std::string& owner) const {
  // An open field names its agent also before anything was typed in it.
  std::string who = drafts_.who(owner);
  if (who.empty() && replyTo_ && replyTo_->row == owner) who = replyTo_->who;
  if (who.empty() && continueTo_.owner == owner) who = continueTo_.who;
  if (who.empty())
    if (const InboxItem* item = itemWithID(owner)) who = inbox::agentName(item->agent());
  return who;
}

std::string InboxController::wentAway(const std::string& owner) const {
  const std::string who = whoOf(owner);
  if (owner.starts_with("a:")) return who + " is gone";
  if (owner.starts_with("s:")) return "that terminal session is no longer listed";
  return "the card of " + who + " closed";
}

// The field with the keys goes with its card or agent (stopped, answered
// from a notification, removed): the rest of what the user types must not
// act on the card selected now. The note takes the keys before the rows
// change, so the field is never destroyed under the focus, and a screen
// reader reads the note as it takes them.
void InboxController::beforeRowsChange(const std::function<bool(const std::string& row)>& rowStays) {
  const auto typing = typingIn();
  if (!typing || ownerStays(*typing, rowStays) || leftByUser_.contains(*typing)) return;
  keepDraft(*typing, true);
}

void InboxController::afterRowsChange() {
  auto stays = [this](const std::string& row) { return rows_.find(row) != nullptr; };
  for (const std::string& owner : drafts_.owners()) {
    if (ownerStays(owner, stays)) continue;
    // This inbox's own answer took the card: nothing was lost.
    if (leftByUser_.contains(owner))
      drafts_.forget(owner);
    else
      keepDraft(owner, false);
  }
  if (continuing_ && !ownerStays(continueTo_.owner, stays)) setContinuing(false);
  // Gone, or back: they no longer decide how the selection moved.
  std::erase_if(leftByUser_, [this](const std::string& id) { return !rows_.find(id); });
  if (rows_.find(comingBack_)) {
    if (auto text = answeredDrafts_.find(comingBack_); text != answeredDrafts_.end()) {
      drafts_.write(comingBack_, text->second.first, text->second.second);
      answeredDrafts_.erase(text);
      draftWritten(comingBack_);
    }
    comingBack_.clear();
  }
  // Only an answer whose question is still open can be taken back.
  std::erase_if(answeredDrafts_, [this](const auto& text) {
    return !model_.state().questions.contains(QuestionID(text.first.substr(2)));
  });
}

void InboxController::keepDraft(const std::string& owner, bool holding) {
  const std::string what = wentAway(owner);
  const std::string who = whoOf(owner);
  const auto kept = drafts_.keep(owner, who, inbox::notSentNote(what), holding);
  if (holding && kept) {
    // The kept text takes the keys: the rest of the sentence goes on there.
    keptKeys_ = *kept;
    held_ = true;
    heldWho_ = who;
    keptSaid_ = false;
    replyTo_.reset();
    setError(std::nullopt);
    // Said as well as read with the focus: Orca 43 at times says nothing of
    // a focus whose last object has just gone.
    model_.announce(q(inbox::notSentNote(what)));
    keptAdded();
    Q_EMIT keysHeldChanged();
    if (continuing_ && continueTo_.owner == owner) setContinuing(false);
    setReplying(false);
  } else if (kept) {
    keptAdded();
    say(inbox::notSentNote(what) + " It is kept below the cards.");
  }
  Q_EMIT replyChanged();
}

void InboxController::userMoved() {
  movedAt_.reset();
  leaveKept();
}

void InboxController::leaveKept() {
  if (!keptKeys_) return;
  keptKeys_.reset();
  held_ = false;
  if (drafts_.dropEmpty()) keptGone();
  Q_EMIT keysHeldChanged();
}

void InboxController::backToCards() {
  userMoved();
  Q_EMIT cardsWanted();
}

void InboxController::enterKept(int id, bool moved) {
  const auto kept = static_cast<uint64_t>(id);
  if (!drafts_.keptWith(kept)) return;
  setReplying(false);
  const bool held = keptKeys_ == kept && held_ && !moved;
  if (keptKeys_ == kept && held == held_) return;
  keptKeys_ = kept;
  held_ = held;
  keptSaid_ = false;
  Q_EMIT keysHeldChanged();
}

bool InboxController::keptKey(int id, int key, int modifiers, const QString& text) {
  if (keptWithKeys() != id) enterKept(id, false);
  return keyForKept(static_cast<uint64_t>(id), key, modifiers & ~Qt::KeypadModifier, text.toStdString());
}

// A kept text is a field: nothing typed in it reaches a card. Escape goes
// back to the cards, an arrow moves to the next one; copying, selecting and
// the caret's keys stay the text's own.
bool InboxController::keyForKept(uint64_t id, int key, int modifiers, const std::string& chars) {
  if (modifiers & Qt::ControlModifier) {
    if (key != Qt::Key_Z || (modifiers & Qt::ShiftModifier)) return false;
    undo();
    return true;
  }
  switch (key) {
    case Qt::Key_Escape: return backToCards(), true;
    case Qt::Key_Up:
    case Qt::Key_Down: return move(key == Qt::Key_Down ? +1 : -1), true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return false;
    case Qt::Key_Delete:
      if (const inbox::KeptText* kept = drafts_.keptWith(id); kept && !kept->text.empty())
        putAway(static_cast<int>(id));
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Backspace: return true;
    default: break;
  }
  if (modifiers & (Qt::AltModifier | Qt::MetaModifier)) return false;
  const bool printable = isTyped(chars);
  if (!printable) return false;
  if (held_ && keptKeys_ == id && drafts_.append(id, chars)) Q_EMIT keptTextsChanged();
  // Said at the first letter: whose text it is and how to leave; each
  // letter after would cut the sentence short.
  if (!keptSaid_) {
    keptSaid_ = true;
    say(held_ ? inbox::keptTyping(heldWho_) : std::string(inbox::kKeptNotSent));
  }
  return true;
}

void InboxController::keptAdded() {
  Q_EMIT keptChanged();
  Q_EMIT keptTextsChanged();
}

void InboxController::keptGone() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        Q_EMIT keptChanged();
        Q_EMIT keptTextsChanged();
      },
      Qt::QueuedConnection);
}

// Qt took the focus from the field while it still has the keys (a row
// rebuilt around it, say): what was typed goes where the user typed it,
// and nothing reaches a card.
bool InboxController::keyForField(int key, int modifiers, const std::string& chars) {
  if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  if (key == Qt::Key_Escape) {
    if (continuing_)
      closeContinue();
    else
      setReplying(false);
    return true;
  }
  if (key == Qt::Key_Tab || key == Qt::Key_Backtab) return false;
  const bool printable = isTyped(chars);
  if (const auto owner = typingIn(); printable && owner) {
    drafts_.write(*owner, whoOf(*owner), drafts_.text(*owner) + chars);
    draftWritten(*owner);
  }
  Q_EMIT fieldWanted();
  return printable || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Up || key == Qt::Key_Down;
}

bool InboxController::mayAct() {
  if (!movedAt_ || clock_.elapsed() - *movedAt_ >= kSeeSelection) return true;
  const InboxItem* item = current();
  refuseKey("Key ignored: the selection just moved to " + (item ? inbox::cardLabel(*item) : "another row") + ".");
  return false;
}

// Said once while the keys keep coming: each would cut the last one short.
void InboxController::refuseKey(const std::string& why) {
  const double now = clock_.elapsed();
  if (keyRefusedAt_ && now - *keyRefusedAt_ < kSeeSelection && model_.notice() == why) return;
  keyRefusedAt_ = now;
  say(why);
}

void InboxController::putAway(int id) {
  if (!drafts_.putAway(static_cast<uint64_t>(id))) return;
  keptGone();
  // A click or Delete is a move of the user's own: back to the cards.
  if (keptKeys_) backToCards();
}

QVariantMap InboxController::keptTexts() const {
  QVariantMap out;
  for (const inbox::KeptText& kept : drafts_.kept()) out.insert(QString::number(kept.id), q(kept.text));
  return out;
}

QVariantList InboxController::keptList() const {
  QVariantList out;
  for (const inbox::KeptText& kept : drafts_.kept())
    out.push_back(QVariantMap{{"id", static_cast<int>(kept.id)},
                              {"text", q(kept.text)},
                              {"note", q(kept.note)},
                              {"name", q(inbox::keptFieldName(kept.who, kept.text))}});
  return out;
}

// ---- view state

// The selected question's Reply field is the one shown when no other is open.
const std::string& InboxController::reply() const {
  static const std::string none;
  if (continuing_) return drafts_.text(continueTo_.owner);
  if (replyTo_) return drafts_.text(replyTo_->row);
  if (const InboxItem* item = current(); questionOf(item)) return drafts_.text(item->id());
  return none;
}

void InboxController::setReply(std::string text) {
  std::string owner, who;
  if (continuing_) {
    owner = continueTo_.owner;
    who = continueTo_.who;
  } else if (replyTo_) {
    owner = replyTo_->row;
    who = replyTo_->who;
  } else if (const InboxItem* item = current(); questionOf(item)) {
    owner = item->id();
    who = inbox::agentName(item->agent());
  } else {
    return;
  }
  if (drafts_.text(owner) == text) return;
  drafts_.write(owner, std::move(who), std::move(text));
  draftWritten(owner);
}

QString InboxController::replyText() const { return q(reply()); }

QString InboxController::continueText() const { return continuing_ ? q(drafts_.text(continueTo_.owner)) : QString(); }

// Writes only the draft of the owner the field was opened for.
void InboxController::setContinueText(const QString& text) {
  if (!continuing_) return;
  std::string typed = text.toStdString();
  if (drafts_.text(continueTo_.owner) == typed) return;
  drafts_.write(continueTo_.owner, continueTo_.who, std::move(typed));
  draftWritten(continueTo_.owner);
}

QString InboxController::fieldRow() const {
  return replying_ && !continuing_ && replyTo_ ? q(replyTo_->row) : QString();
}

inbox::Keys InboxController::keys() const {
  if (replying_) return {inbox::Keys::At::field, typingIn().value_or(""), 0, false};
  if (keptKeys_) return {inbox::Keys::At::kept, "", *keptKeys_, held_};
  return {};
}
void InboxController::setReplyText(const QString& text) { setReply(text.toStdString()); }

void InboxController::setError(std::optional<std::string> error) {
  if (error) error = sentence(*error);
  if (error == error_) return;
  error_ = std::move(error);
  Q_EMIT errorChanged();
}

// Said at once, every time: the error line shows under a field the focus
// is not on, and a second refusal of the same kind is news too.
void InboxController::refuse(const std::string& why) {
  setError(why);
  if (error_) model_.announce(q(*error_));
}

QString InboxController::errorText() const { return error_ ? q(*error_) : QString(); }

void InboxController::setContinuing(bool on) {
  if (on == continuing_) return;
  if (on) leaveKept();
  continuing_ = on;
  Q_EMIT continuingChanged();
  Q_EMIT replyChanged();
}

void InboxController::setReplying(bool on) {
  if (on) leaveKept();
  // A Reply field keeps the owner it took the keys for; one left has none.
  if (on && !continuing_ && !(replying_ && replyTo_)) replyOn(current());
  if (!on) replyTo_.reset();
  if (on == replying_) return;
  replying_ = on;
  Q_EMIT replyingChanged();
}

// The selected question's Reply field takes the keys; a continue field
// left open for another card closes, its text kept with its agent.
void InboxController::replyHere() {
  setContinuing(false);
  setReplying(true);
}

void InboxController::setListFocused(bool on) {
  if (on == listFocused_) return;
  listFocused_ = on;
  Q_EMIT listFocusedChanged();
}

QString InboxController::selectedText() const { return selected_ ? q(*selected_) : QString(); }
QString InboxController::currentRowText() const { return q(drawn_); }

QString InboxController::continuePlaceholder() const {
  return currentSession() ? "Continue this session here" : "Tell the agent what to do next";
}

QString InboxController::continueName() const {
  return q(inbox::continueFieldName(continueTo_.who, continueTo_.session.has_value()));
}

// ---- header and empty state

QString InboxController::brand() const { return q(std::string(Brand::name)); }

// Counted by the rows: the working rows are exactly the working agents.
inbox::Counts InboxController::counts() const {
  return {rows_.count(InboxRow::Kind::question), rows_.count(InboxRow::Kind::working),
          rows_.count(InboxRow::Kind::result)};
}

QVariantList InboxController::counters() const {
  QVariantList out;
  if (inboxEmpty()) return out;
  const auto c = counts();
  auto add = [&](int64_t n, const char* caption) {
    if (n < 1) return;
    QVariantMap counter;
    counter["number"] = q(inbox::counter(n));
    counter["caption"] = QString(caption);
    out.push_back(counter);
  };
  add(c.need, c.need == 1 ? "needs you" : "need you");
  add(c.working, "working");
  add(c.done, "done");
  return out;
}

QString InboxController::summaryText() const { return q(inbox::summary(counts())); }
QString InboxController::still() const { return model_.state().agents.empty() ? "spire" : "field"; }
namespace {

std::optional<std::string> helperFailure(const AppModel& model) {
  const auto& helper = model.helper();
  if (!helper || !helper->is<kelvo::HelperOutcome::Failed>()) return std::nullopt;
  return helper->message();
}

}  // namespace

QString InboxController::emptySentence() const {
  return q(inbox::emptySentence(model_.connected(), helperFailure(model_)));
}

QString InboxController::emptyLine() const {
  const std::string shortcut = workingShortcut_.value_or(model_.state().settings.hotKey.display);
  return q(inbox::emptyLine(model_.connected(), shortcut, helperFailure(model_)));
}

void InboxController::setWorkingShortcut(const QString& shortcut) {
  std::optional<std::string> next = shortcut.toStdString();
  if (next == workingShortcut_) return;
  workingShortcut_ = std::move(next);
  Q_EMIT headerChanged();
}

// ---- footer

QString InboxController::footerMode() const {
  if (model_.notice()) return "notice";
  if (model_.toast()) return "toast";
  if (model_.week()) return "week";
  return "keys";
}

QString InboxController::footerText() const {
  if (const auto& notice = model_.notice()) return q(sentence(*notice));
  if (const auto& toast = model_.toast()) return q(toast->text);
  if (const auto& week = model_.week()) return q(inbox::weekLine(*week));
  return keyMap();
}

QString InboxController::keyMap() const { return q(std::string(inbox::kKeyMap)); }

QString InboxController::toastText() const {
  const auto& toast = model_.toast();
  return toast ? q(toast->text) : QString();
}

double InboxController::toastBarWidth() const {
  const auto& toast = model_.toast();
  if (!toast) return 0;
  const double remaining = std::max(toast->until - clock_.now(), 0.0);
  return remaining / std::max(model_.state().settings.undoSeconds, 0.1) * inbox::kBarWidth;
}

}  // namespace orvane
