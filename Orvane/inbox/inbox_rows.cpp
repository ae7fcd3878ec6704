/*
 * Keeps the inbox's rows as a flat, sorted Qt list model and tells the views exactly what changed.
 * Each row lives in a slot owned by slots_ under its id, while order_ holds pointers to the same
 * slots sorted by kind, time and tie; the two must always change together. An update goes through
 * reconcile, which removes the rows that are gone and puts the rest, and put inserts, moves or
 * refreshes one row. data() reads selection, time and drafts live and takes other texts from a
 * display cached per slot until the content changes.
 */
#include "Orvane/inbox/inbox_rows.h"

#include <QVariantMap>
#include <algorithm>
#include <unordered_set>

#include "KelvoCore/next_steps.h"
#include "KelvoCore/untrusted_text.h"
#include "Orvane/clock.h"
#include "Orvane/inbox/inbox_format.h"

namespace orvane {

using namespace kelvo;

namespace {

// fromStdString decodes UTF-8, which the middle dots and ellipses in the inbox texts need.
QString q(const std::string& text) { return QString::fromStdString(text); }

// The pointer reaches into the row's item, so it must not be kept beyond that item. It is null for
// working and session rows, which carry no question.
const Question* questionOf(const InboxRow& row) {
  if (!row.item) return nullptr;
  const auto* c = std::get_if<InboxItem::QuestionCase>(&row.item->item);
  return c ? &c->question : nullptr;
}

const TurnRecord* turnOf(const InboxRow& row) {
  if (!row.item) return nullptr;
  const auto* c = std::get_if<InboxItem::ResultCase>(&row.item->item);
  return c ? &c->turn : nullptr;
}

// What the rows show, their place aside.
bool sameContent(const InboxRow& a, const InboxRow& b) {
  // Comparing the pointers first settles shared and absent items cheaply; separate items are then
  // compared by value, so a fresh copy of equal data does not count as a change.
  const bool sameItem = a.item == b.item || (a.item && b.item && *a.item == *b.item);
  return sameItem && a.kind == b.kind && a.session == b.session && a.title == b.title && a.activity == b.activity;
}

bool samePlace(const InboxRow& a, const InboxRow& b) { return a.kind == b.kind && a.when == b.when && a.tie == b.tie; }

// The order of order_: the numeric value of the kind groups the rows into sections, then the
// smaller `when` comes first, and tie separates rows of equal time. Every binary search here
// relies on it.
bool before(const InboxRow& a, const InboxRow& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.when != b.when) return a.when < b.when;
  return a.tie < b.tie;
}

}  // namespace

// What a card shows that does not depend on selection or time.
struct InboxRows::Display {
  QString place, title, questionTitle, detail, quote, status, label, spoken;
  bool steering = false;
  QVariantList options;
  QStringList nextSteps;
};

InboxRows::InboxRows(const Clock& clock, std::string home, QObject* parent)
    : QAbstractListModel(parent), clock_(clock), home_(std::move(home)) {}

InboxRows::~InboxRows() = default;

// A list has no children, so Qt expects 0 for any valid parent.
int InboxRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

// Gives the first position whose row does not sort before this one, which is both where a present
// row starts to be looked for and where a new one goes.
size_t InboxRows::placeOf(const InboxRow& row) const {
  auto at = std::lower_bound(order_.begin(), order_.end(), row,
                             [](const Slot* slot, const InboxRow& r) { return before(slot->row, r); });
  return static_cast<size_t>(at - order_.begin());
}

// Searches by the sort keys stored in the slot, so these must agree with order_ when it is called.
// Returns order_.size() if the slot is not in the list.
size_t InboxRows::indexOf(const Slot* slot) const {
  size_t at = placeOf(slot->row);
  // Places are unique; should two rows ever share one, look past the first.
  while (at < order_.size() && order_[at] != slot) ++at;
  return at;
}

int InboxRows::indexOf(const std::string& id) const {
  auto it = slots_.find(id);
  return it == slots_.end() ? -1 : static_cast<int>(indexOf(it->second.get()));
}

const InboxRow* InboxRows::find(const std::string& id) const {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second->row;
}

// Only working and session rows have captions; for them a section starts where the row above is of
// another kind or there is none.
bool InboxRows::firstOfSection(size_t i) const {
  const InboxRow::Kind kind = order_[i]->row.kind;
  if (kind != InboxRow::Kind::working && kind != InboxRow::Kind::session) return false;
  return i == 0 || order_[i - 1]->row.kind != kind;
}

bool InboxRows::lastOfSection(size_t i) const {
  const InboxRow::Kind kind = order_[i]->row.kind;
  if (kind != InboxRow::Kind::working) return false;
  return i + 1 == order_.size() || order_[i + 1]->row.kind != kind;
}

// Notes a row's section edges before the list changes, for recaption to compare afterwards. A
// place past the end gives an empty record, so callers can ask for the row after the last one.
InboxRows::Watched InboxRows::watch(size_t i) const {
  if (i >= order_.size()) return {};
  return {order_[i], firstOfSection(i), lastOfSection(i)};
}

// Call it after the change, with records taken before it. Each slot is looked up anew because its
// index may have shifted, and its pointer must still be alive, so a removed row is never among
// them.
void InboxRows::recaption(std::initializer_list<Watched> watched) {
  static const QList<int> roles = {CaptionRole, SectionEndRole};
  for (const Watched& was : watched) {
    if (!was.slot) continue;
    // Signals only rows whose edge really changed. If a working row lands above the first one, the
    // old first row loses its caption and must be told.
    const size_t at = indexOf(was.slot);
    if (at < order_.size() && (firstOfSection(at) != was.first || lastOfSection(at) != was.last)) changed(at, roles);
  }
}

void InboxRows::changed(size_t row, const QList<int>& roles) {
  const QModelIndex at = index(static_cast<int>(row));
  Q_EMIT dataChanged(at, at, roles);
}

void InboxRows::put(InboxRow row) {
  auto found = slots_.find(row.id);
  if (found == slots_.end()) {
    const size_t at = placeOf(row);
    // The row now at this place will follow the new one; it and the row above are the only others
    // whose section edges can change.
    const auto next = watch(at);
    const auto previous = at > 0 ? watch(at - 1) : Watched{};
    auto slot = std::make_unique<Slot>(Slot{std::move(row), nullptr});
    // Qt requires the data to change between the begin and end calls, so the count, order_ and
    // slots_ are all updated inside them.
    beginInsertRows({}, static_cast<int>(at), static_cast<int>(at));
    ++counts_[static_cast<size_t>(slot->row.kind)];
    order_.insert(order_.begin() + static_cast<long>(at), slot.get());
    std::string id = slot->row.id;
    slots_.emplace(std::move(id), std::move(slot));
    endInsertRows();
    recaption({next, previous});
    Q_EMIT countChanged();
    return;
  }
  Slot* slot = found->second.get();
  // Found before any sort key is touched, since the search uses the old ones.
  size_t at = indexOf(slot);
  if (!samePlace(slot->row, row)) {
    // `to` counts the row itself when it lies before its new place, as
    // beginMoveRows wants; moving it there or just after is no move.
    const size_t to = placeOf(row);
    // For a list A B C D, moving A to between C and D gives at 0 and to 3. With to equal to at or
    // at + 1 the order stays as it is, and beginMoveRows would refuse the move.
    if (to != at && to != at + 1) {
      // A move can alter the edges of five rows: the moved one, its two old neighbours and the two
      // it lands between.
      const auto after = watch(at + 1), target = watch(to), self = watch(at);
      const auto before = at > 0 ? watch(at - 1) : Watched{}, aboveTarget = to > 0 ? watch(to - 1) : Watched{};
      --counts_[static_cast<size_t>(slot->row.kind)];
      beginMoveRows({}, static_cast<int>(at), static_cast<int>(at), {}, static_cast<int>(to));
      order_.erase(order_.begin() + static_cast<long>(at));
      // Taking the row out shifts everything after it down by one, so a downward move lands at to
      // - 1: in the example A goes to 2, giving B C A D.
      at = to > at ? to - 1 : to;
      order_.insert(order_.begin() + static_cast<long>(at), slot);
      // Only the keys are updated here. They must match the new place before recaption searches by
      // them; the rest of the row follows below, with its own signal.
      slot->row.kind = row.kind;
      slot->row.when = row.when;
      slot->row.tie = row.tie;
      ++counts_[static_cast<size_t>(slot->row.kind)];
      endMoveRows();
      recaption({after, target, self, before, aboveTarget});
    } else {
      // The row keeps its index but may change kind, so only the counts move; the new keys are
      // stored with the whole row below.
      --counts_[static_cast<size_t>(slot->row.kind)];
      ++counts_[static_cast<size_t>(row.kind)];
    }
  }
  // Compared before the row is moved from, as the old content is needed for it.
  const bool same = sameContent(slot->row, row);
  // Stored even when the content is the same, because the time or tie may be new.
  slot->row = std::move(row);
  if (same) return;
  // Cleared before the signal: a view may read data() while handling it and would otherwise get
  // the old texts.
  slot->display.reset();
  changed(at);
}

// An unknown id is ignored.
void InboxRows::remove(const std::string& id) {
  auto found = slots_.find(id);
  if (found == slots_.end()) return;
  const size_t at = indexOf(found->second.get());
  const auto next = watch(at + 1);
  const auto previous = at > 0 ? watch(at - 1) : Watched{};
  beginRemoveRows({}, static_cast<int>(at), static_cast<int>(at));
  --counts_[static_cast<size_t>(found->second->row.kind)];
  order_.erase(order_.begin() + static_cast<long>(at));
  // Frees the slot, so it comes after its kind has been read for the count and its pointer has
  // left order_.
  slots_.erase(found);
  endRemoveRows();
  recaption({next, previous});
  Q_EMIT countChanged();
}

void InboxRows::update(std::vector<InboxRow> rows) { reconcile(std::move(rows), std::nullopt); }

void InboxRows::update(InboxRow::Kind kind, std::vector<InboxRow> rows) { reconcile(std::move(rows), kind); }

// With a kind, only rows of that kind can be removed: given working rows a and b, an old working
// row c goes while a session row stays. Without one, any row not in the new list goes.
void InboxRows::reconcile(std::vector<InboxRow> rows, std::optional<InboxRow::Kind> kind) {
  std::unordered_set<std::string> wanted;
  for (const auto& row : rows) wanted.insert(row.id);
  // The ids are copied first, since remove() changes order_, which is being walked here, and
  // destroys the row that holds the id.
  std::vector<std::string> gone;
  for (const Slot* slot : order_)
    if ((!kind || slot->row.kind == *kind) && !wanted.contains(slot->row.id)) gone.push_back(slot->row.id);
  for (const auto& id : gone) remove(id);
  // Rows that stay are updated in place and not rebuilt, so views keep their delegates and
  // unchanged rows cause no signal.
  for (auto& row : rows) put(std::move(row));
}

void InboxRows::setSelected(const std::string& id) {
  if (id == selected_) return;
  // The new id is stored before the signals, so a view that reads back at once sees both the old
  // and the new row correctly.
  const std::string old = std::exchange(selected_, id);
  // The roles whose values depend on selection; a new one that does must be added here or views
  // will keep showing the old value.
  static const QList<int> roles = {SelectedRole, DetailLinesRole, DetailScrollsRole, QuoteLinesRole};
  if (const int at = indexOf(old); at >= 0) changed(static_cast<size_t>(at), roles);
  if (const int at = indexOf(id); at >= 0) changed(static_cast<size_t>(at), roles);
}

void InboxRows::draftChanged(const std::string& id) {
  if (const int at = indexOf(id); at >= 0) changed(static_cast<size_t>(at), {DraftRole});
}

// Built on first read and kept in the slot, so rows no view asks about cost nothing. The reference
// holds only until put() refreshes or remove() drops the slot.
const InboxRows::Display& InboxRows::display(size_t i) const {
  Slot& slot = *order_[i];
  if (slot.display) return *slot.display;
  auto d = std::make_shared<Display>();
  const InboxRow& row = slot.row;
  if (row.item) {
    const Agent& agent = row.item->agent();
    d->place = q(inbox::placeLine(agent));
    d->title = q(inbox::plainTitle(agent.title));
    d->label = q(inbox::cardLabel(*row.item));
    d->spoken = q(inbox::cardDescription(*row.item));
  }
  if (const Question* question = questionOf(row)) {
    d->questionTitle = q(question->title());
    d->detail = q(question->detail.display());
    d->steering = question->detail.looksLikeInstructions();
    for (const Option& option : question->options) {
      QVariantMap o;
      o["key"] = static_cast<int>(option.key);
      o["label"] = q(option.label());
      o["reply"] = std::holds_alternative<ChoiceReply>(option.choice);
      // The option on key 1 is the primary one, wherever it stands in the list.
      o["primary"] = option.key == 1;
      d->options.push_back(o);
    }
  }
  if (const TurnRecord* turn = turnOf(row); turn && turn->outcome) {
    d->quote = q(inbox::resultQuote(*turn->outcome));
    d->status = q(inbox::status(*turn->outcome));
    // Tells the view that the quoted text reads like instructions, as is done for a question's
    // detail above.
    d->steering = turn->outcome->summary.looksLikeInstructions();
    for (const auto& step : NextSteps::from(turn->outcome->summary)) d->nextSteps.push_back(q(step));
  }
  if (row.session) {
    d->title = q(row.session->title.shortened(70));
    d->place = q(inbox::sessionPlace(*row.session, home_));
    d->label = "Terminal session, " + q(std::string(shortName(row.session->harness))) + ", " + d->title;
  }
  // A working row takes its title and label from the row itself, as its live activity is served
  // straight from data().
  if (row.kind == InboxRow::Kind::working) {
    d->title = q(inbox::plainTitle(row.title));
    d->label = d->title;
  }
  slot.display = std::move(d);
  return *slot.display;
}

// Roles that depend on selection, time, neighbours or drafts are answered in the first switch; the
// rest fall through to the cached display. A role whose value can change without a new row belongs
// in the first.
QVariant InboxRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const size_t i = static_cast<size_t>(index.row());
  const InboxRow& row = order_[i]->row;
  // With no selection no row is marked, whatever its id.
  const bool selected = !selected_.empty() && row.id == selected_;
  switch (role) {
    case KindRole: {
      // Indexed by the kind's numeric value, so the order must match InboxRow::Kind.
      static const char* names[] = {"question", "result", "working", "session"};
      return QString(names[static_cast<int>(row.kind)]);
    }
    case RowIdRole: return q(row.id);
    case SelectedRole: return selected;
    case CaptionRole:
      if (!firstOfSection(i)) return QString();
      return row.kind == InboxRow::Kind::working ? QString("Working") : QString("From your terminals");
    case WhenRole:
      if (row.item) return q(inbox::relativeDate(row.item->date(), clock_.now()));
      if (row.session) return q(inbox::relativeDate(row.session->lastActive, clock_.now()));
      return QString();
    case DetailLinesRole:
    case DetailScrollsRole: {
      // QML gets plain numbers, with 0 for no limit: a selected permission gives 0 lines and
      // scrolling after 300, an unselected question 3 lines and 0.
      const Question* question = questionOf(row);
      if (!question) return 0;
      const auto limits = inbox::detailLimits(*question, selected);
      return role == DetailLinesRole ? QVariant(limits.lines.value_or(0)) : QVariant(limits.scrollsAfter.value_or(0));
    }
    case QuoteLinesRole: return inbox::summaryLimits(selected).lines.value_or(0);
    case AllowsTextRole: {
      const Question* question = questionOf(row);
      return question && question->allowsText;
    }
    case HasOutcomeRole: {
      const TurnRecord* turn = turnOf(row);
      return turn && turn->outcome.has_value();
    }
    case ActivityRole: return q(row.activity);
    case SpokenRole:
      // A session's says when it was last active: made on every read.
      if (row.session) return q(inbox::sessionDescription(*row.session, home_, clock_.now()));
      // Cards leave the switch here and get the cached text, which holds no relative date.
      break;
    case SectionEndRole: return lastOfSection(i);
    // The drafts come from a callback that may not be set; they are not cached, so draftChanged
    // only has to signal.
    case DraftRole: return drafts_ ? q(drafts_(row.id)) : QString();
    case ReplyNameRole: return q(inbox::replyFieldName(row.item ? inbox::agentName(row.item->agent()) : ""));
    default: break;
  }
  const Display& d = display(i);
  switch (role) {
    case PlaceRole: return d.place;
    case TitleRole: return d.title;
    case QuestionTitleRole: return d.questionTitle;
    case DetailRole: return d.detail;
    case SteeringRole: return d.steering;
    case OptionsRole: return d.options;
    case QuoteRole: return d.quote;
    case StatusRole: return d.status;
    case NextStepsRole: return d.nextSteps;
    case LabelRole: return d.label;
    case SpokenRole: return d.spoken;
    case SessionTitleRole: return d.title;
    case SessionPlaceRole: return d.place;
    default: return {};
  }
}

// QML reaches a role by these names, so one added to data() needs an entry here too.
QHash<int, QByteArray> InboxRows::roleNames() const {
  return {{KindRole, "kind"},
          {RowIdRole, "rowId"},
          {SelectedRole, "selected"},
          {CaptionRole, "caption"},
          {SectionEndRole, "sectionEnd"},
          {PlaceRole, "place"},
          {WhenRole, "when"},
          {TitleRole, "title"},
          {QuestionTitleRole, "questionTitle"},
          {DetailRole, "detail"},
          {DetailLinesRole, "detailLines"},
          {DetailScrollsRole, "detailScrollsAfter"},
          {SteeringRole, "steering"},
          {OptionsRole, "options"},
          {AllowsTextRole, "allowsText"},
          {HasOutcomeRole, "hasOutcome"},
          {QuoteRole, "quote"},
          {QuoteLinesRole, "quoteLines"},
          {StatusRole, "status"},
          {NextStepsRole, "nextSteps"},
          {LabelRole, "label"},
          {SpokenRole, "spoken"},
          {ActivityRole, "activity"},
          {SessionTitleRole, "sessionTitle"},
          {SessionPlaceRole, "sessionPlace"},
          {DraftRole, "draft"},
          {ReplyNameRole, "replyName"}};
}

}  // namespace orvane
