#pragma once
// The rows of the inbox's list view: one card per inbox item, then the
// working agents, then the terminal sessions that can be picked up. Rows are
// kept sorted by their kind (the section) and their place in it, and change
// one at a time: `put` inserts a row where it belongs, or moves and redraws
// the row of that id when its place or content changed; `remove` takes one
// out. Each costs a lookup and a binary search, whatever the list holds, so
// a pushed event that touches one agent never walks or resets the list, and
// a lazy view rebuilds only the delegates that show something new.
// The display texts of a row are made on first use and kept until the row
// changes; relative dates are made on every read.
#include <QAbstractListModel>
#include <array>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KelvoCore/fleet_state.h"
#include "KelvoCore/reports.h"

namespace orvane {

class Clock;

struct InboxRow {
  // Also the order of the sections.
  enum class Kind { question, result, working, session };
  Kind kind = Kind::question;
  std::string id;  // "q:…", "r:…", "s:…"; working rows "w:" and the agent id (never selectable)
  // Shared between updates: an item that did not change is handed over
  // again rather than copied, so comparing it is one pointer test.
  std::shared_ptr<const kelvo::InboxItem> item;
  std::optional<kelvo::DiscoveredSession> session;
  std::string title;     // working rows: the agent's title
  std::string activity;  // working rows: the activity line or harness and model
  // The place in the section: `when` ascending, then `tie`. No two rows of
  // a kind share both.
  double when = 0;
  std::string tie;
};

class InboxRows final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    RowIdRole,
    SelectedRole,
    CaptionRole,
    PlaceRole,
    WhenRole,
    TitleRole,
    QuestionTitleRole,
    DetailRole,
    DetailLinesRole,    // 0: no limit
    DetailScrollsRole,  // points; 0: never scrolls
    SteeringRole,
    OptionsRole,  // [{key, label, reply, primary}]
    AllowsTextRole,
    HasOutcomeRole,
    QuoteRole,
    QuoteLinesRole,
    StatusRole,
    NextStepsRole,
    LabelRole,
    SpokenRole,  // what a screen reader says after the label of a focused card or session row
    ActivityRole,
    SessionTitleRole,
    SessionPlaceRole,
    SectionEndRole,  // the last working row, which closes its section's padding
    DraftRole,       // a question's Reply field: the text typed for that card, and no other
    ReplyNameRole,   // what a screen reader names that field by: whose card it answers
  };

  InboxRows(const Clock& clock, std::string home, QObject* parent = nullptr);
  ~InboxRows() override;

  // Inserts the row in its place, or updates the row of its id: moved when
  // its place changed, redrawn when its content did.
  void put(InboxRow row);
  void remove(const std::string& id);
  // Makes the rows exactly these (all of them, or those of one kind),
  // through the same puts and removals.
  void update(std::vector<InboxRow> rows);
  void update(InboxRow::Kind kind, std::vector<InboxRow> rows);
  // The row drawn selected (a card or a session row), or empty.
  void setSelected(const std::string& id);
  // Where a row's draft is read, by the row's id.
  using DraftSource = std::function<const std::string&(const std::string& id)>;
  void setDraftSource(DraftSource source) { drafts_ = std::move(source); }
  // The draft of this row changed.
  void draftChanged(const std::string& id);

 private:
  struct Display;
  struct Slot {
    InboxRow row;
    std::shared_ptr<Display> display;  // made on first read, dropped when the row changes
  };

 public:
  // The rows in list order, read without copies.
  class Range {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = InboxRow;
      using difference_type = std::ptrdiff_t;
      using pointer = const InboxRow*;
      using reference = const InboxRow&;
      iterator() = default;
      explicit iterator(std::vector<Slot*>::const_iterator at) : at_(at) {}
      const InboxRow& operator*() const { return (*at_)->row; }
      const InboxRow* operator->() const { return &(*at_)->row; }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      iterator operator++(int) { return iterator(at_++); }
      friend bool operator==(const iterator&, const iterator&) = default;

     private:
      std::vector<Slot*>::const_iterator at_;
    };
    explicit Range(const std::vector<Slot*>& order) : slots_(order) {}
    iterator begin() const { return iterator(slots_.begin()); }
    iterator end() const { return iterator(slots_.end()); }
    size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    const InboxRow& front() const { return slots_.front()->row; }
    const InboxRow& operator[](size_t i) const { return slots_[i]->row; }

   private:
    const std::vector<Slot*>& slots_;
  };

  Range rows() const { return Range(order_); }
  int count() const { return static_cast<int>(order_.size()); }
  int count(InboxRow::Kind kind) const { return counts_[static_cast<size_t>(kind)]; }
  int indexOf(const std::string& id) const;
  // The row of this id, or null.
  const InboxRow* find(const std::string& id) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void countChanged();

 private:
  const Display& display(size_t row) const;
  void changed(size_t row, const QList<int>& roles = {});
  size_t placeOf(const InboxRow& row) const;  // where a row of this kind and place goes
  size_t indexOf(const Slot* slot) const;
  bool firstOfSection(size_t row) const;  // shows its section's caption
  bool lastOfSection(size_t row) const;   // closes its section
  void reconcile(std::vector<InboxRow> rows, std::optional<InboxRow::Kind> kind);
  // A row next to a change, with where it stood in its section before it.
  struct Watched {
    const Slot* slot = nullptr;
    bool first = false;
    bool last = false;
  };
  // Redraws the rows whose place at the start or end of a section a change
  // beside them moved.
  void recaption(std::initializer_list<Watched> watched);
  Watched watch(size_t row) const;

  const Clock& clock_;
  std::string home_;
  std::vector<Slot*> order_;                                      // sorted by kind, `when`, `tie`
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots_;  // owns the rows, by id
  std::array<int, 4> counts_{};                                   // rows by kind
  std::string selected_;
  DraftSource drafts_;
};

}  // namespace orvane
