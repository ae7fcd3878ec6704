#pragma once
// The rows of the inbox's list view: one card per inbox item, then the
// working agents, then the terminal sessions that can be picked up. The
// controller hands over the whole wanted list after every change; `update`
// turns it into row-level removals, moves, insertions and dataChanged for
// the rows whose content changed, so a pushed event never resets the list
// and a lazy view rebuilds only the delegates that show something new.
// The display texts of a row are made on first use and kept until the row
// changes; relative dates are made on every read.
#include <QAbstractListModel>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/fleet_state.h"
#include "KelvoCore/reports.h"

namespace orvane {

class Clock;

struct InboxRow {
  enum class Kind { question, result, working, session };
  Kind kind = Kind::question;
  std::string id;  // "q:…", "r:…", "s:…"; working rows "w:" and the agent id (never selectable)
  // Shared between updates: an item that did not change is handed over
  // again rather than copied, so comparing it is one pointer test.
  std::shared_ptr<const kelvo::InboxItem> item;
  std::optional<kelvo::DiscoveredSession> session;
  std::string title;     // working rows: the agent's title
  std::string activity;  // working rows: the activity line or harness and model
  bool first = false;    // first row of the working or sessions section
  friend bool operator==(const InboxRow& a, const InboxRow& b);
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
    ActivityRole,
    SessionTitleRole,
    SessionPlaceRole,
  };

  InboxRows(const Clock& clock, std::string home, QObject* parent = nullptr);
  ~InboxRows() override;

  void update(std::vector<InboxRow> rows);
  // The row drawn selected (a card or a session row), or empty.
  void setSelected(const std::string& id);

  const std::vector<InboxRow>& rows() const { return rows_; }
  int count() const { return static_cast<int>(rows_.size()); }
  int indexOf(const std::string& id) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void countChanged();

 private:
  struct Display;
  const Display& display(size_t row) const;
  void changed(size_t row, const QList<int>& roles = {});

  const Clock& clock_;
  std::string home_;
  std::vector<InboxRow> rows_;
  mutable std::vector<std::shared_ptr<Display>> cache_;  // beside rows_, made on first read
  std::string selected_;
};

}  // namespace orvane
