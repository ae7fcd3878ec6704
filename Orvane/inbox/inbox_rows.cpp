#include "Orvane/inbox/inbox_rows.h"

#include <QVariantMap>

#include <unordered_set>

#include "KelvoCore/next_steps.h"
#include "KelvoCore/untrusted_text.h"
#include "Orvane/clock.h"
#include "Orvane/inbox/inbox_format.h"

namespace orvane {

using namespace kelvo;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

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

}  // namespace

bool operator==(const InboxRow& a, const InboxRow& b) {
  const bool sameItem = a.item == b.item || (a.item && b.item && *a.item == *b.item);
  return sameItem && a.kind == b.kind && a.id == b.id && a.session == b.session && a.title == b.title &&
         a.activity == b.activity && a.first == b.first;
}

// What a card shows that does not depend on selection or time.
struct InboxRows::Display {
  QString place, title, questionTitle, detail, quote, status, label;
  bool steering = false;
  QVariantList options;
  QStringList nextSteps;
};

InboxRows::InboxRows(const Clock& clock, std::string home, QObject* parent)
    : QAbstractListModel(parent), clock_(clock), home_(std::move(home)) {}

InboxRows::~InboxRows() = default;

int InboxRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

int InboxRows::indexOf(const std::string& id) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return static_cast<int>(i);
  return -1;
}

void InboxRows::changed(size_t row, const QList<int>& roles) {
  const QModelIndex at = index(static_cast<int>(row));
  Q_EMIT dataChanged(at, at, roles);
}

void InboxRows::update(std::vector<InboxRow> next) {
  const int before = count();
  std::unordered_set<std::string> wanted;
  for (const auto& row : next) wanted.insert(row.id);
  for (size_t end = rows_.size(); end > 0;) {
    if (wanted.contains(rows_[end - 1].id)) {
      --end;
      continue;
    }
    size_t begin = end - 1;
    while (begin > 0 && !wanted.contains(rows_[begin - 1].id)) --begin;
    beginRemoveRows({}, static_cast<int>(begin), static_cast<int>(end - 1));
    rows_.erase(rows_.begin() + static_cast<long>(begin), rows_.begin() + static_cast<long>(end));
    cache_.erase(cache_.begin() + static_cast<long>(begin), cache_.begin() + static_cast<long>(end));
    endRemoveRows();
    end = begin;
  }
  for (size_t i = 0; i < next.size(); ++i) {
    if (i < rows_.size() && rows_[i].id != next[i].id) {
      size_t from = i + 1;
      while (from < rows_.size() && rows_[from].id != next[i].id) ++from;
      if (from < rows_.size()) {
        beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, static_cast<int>(i));
        InboxRow row = std::move(rows_[from]);
        auto cached = std::move(cache_[from]);
        rows_.erase(rows_.begin() + static_cast<long>(from));
        cache_.erase(cache_.begin() + static_cast<long>(from));
        rows_.insert(rows_.begin() + static_cast<long>(i), std::move(row));
        cache_.insert(cache_.begin() + static_cast<long>(i), std::move(cached));
        endMoveRows();
      }
    }
    if (i < rows_.size() && rows_[i].id == next[i].id) {
      if (!(rows_[i] == next[i])) {
        rows_[i] = std::move(next[i]);
        cache_[i].reset();
        changed(i);
      }
      continue;
    }
    beginInsertRows({}, static_cast<int>(i), static_cast<int>(i));
    rows_.insert(rows_.begin() + static_cast<long>(i), std::move(next[i]));
    cache_.insert(cache_.begin() + static_cast<long>(i), nullptr);
    endInsertRows();
  }
  if (count() != before) Q_EMIT countChanged();
}

void InboxRows::setSelected(const std::string& id) {
  if (id == selected_) return;
  const std::string old = std::exchange(selected_, id);
  static const QList<int> roles = {SelectedRole, DetailLinesRole, DetailScrollsRole, QuoteLinesRole};
  if (const int at = indexOf(old); at >= 0) changed(static_cast<size_t>(at), roles);
  if (const int at = indexOf(id); at >= 0) changed(static_cast<size_t>(at), roles);
}

const InboxRows::Display& InboxRows::display(size_t i) const {
  if (cache_[i]) return *cache_[i];
  auto d = std::make_shared<Display>();
  const InboxRow& row = rows_[i];
  if (row.item) {
    const Agent& agent = row.item->agent();
    d->place = q(inbox::placeLine(agent));
    d->title = q(inbox::plainTitle(agent.title));
    d->label = q(inbox::cardLabel(*row.item));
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
      o["primary"] = option.key == 1;
      d->options.push_back(o);
    }
  }
  if (const TurnRecord* turn = turnOf(row); turn && turn->outcome) {
    d->quote = q(inbox::resultQuote(*turn->outcome));
    d->status = q(inbox::status(*turn->outcome));
    d->steering = turn->outcome->summary.looksLikeInstructions();
    for (const auto& step : NextSteps::from(turn->outcome->summary)) d->nextSteps.push_back(q(step));
  }
  if (row.session) {
    d->title = q(row.session->title.shortened(70));
    d->place = q(inbox::sessionPlace(*row.session, home_));
    d->label = "Terminal session, " + q(std::string(shortName(row.session->harness))) + ", " + d->title;
  }
  if (row.kind == InboxRow::Kind::working) {
    d->title = q(inbox::plainTitle(row.title));
    d->label = d->title;
  }
  cache_[i] = std::move(d);
  return *cache_[i];
}

QVariant InboxRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const size_t i = static_cast<size_t>(index.row());
  const InboxRow& row = rows_[i];
  const bool selected = !selected_.empty() && row.id == selected_;
  switch (role) {
    case KindRole: {
      static const char* names[] = {"question", "result", "working", "session"};
      return QString(names[static_cast<int>(row.kind)]);
    }
    case RowIdRole: return q(row.id);
    case SelectedRole: return selected;
    case CaptionRole:
      if (!row.first) return QString();
      return row.kind == InboxRow::Kind::working ? QString("Working") : QString("From your terminals");
    case WhenRole:
      if (row.item) return q(inbox::relativeDate(row.item->date(), clock_.now()));
      if (row.session) return q(inbox::relativeDate(row.session->lastActive, clock_.now()));
      return QString();
    case DetailLinesRole:
    case DetailScrollsRole: {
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
    case SessionTitleRole: return d.title;
    case SessionPlaceRole: return d.place;
    default: return {};
  }
}

QHash<int, QByteArray> InboxRows::roleNames() const {
  return {{KindRole, "kind"},
          {RowIdRole, "rowId"},
          {SelectedRole, "selected"},
          {CaptionRole, "caption"},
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
          {ActivityRole, "activity"},
          {SessionTitleRole, "sessionTitle"},
          {SessionPlaceRole, "sessionPlace"}};
}

}  // namespace orvane
