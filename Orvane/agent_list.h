#pragma once
// The list of detected agent tools, shared by the first-run window and the
// settings window's Agents tab: one row per tool of a detection report, in
// the report's order, then the report's notes on settings we route around.
//  - A new report changes only the rows that differ (dataChanged); the rows
//    are reset only when the set or order of tools changes, so a "Check
//    again" that finds the same tools does not rebuild the list.
//  - Texts are plain; the view shows them with Text.PlainText.
#include <QAbstractListModel>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/reports.h"

namespace orvane {

class AgentList : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QStringList routedAround READ routedAround NOTIFY routedAroundChanged)
  Q_PROPERTY(bool anyUsable READ anyUsable NOTIFY anyUsableChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // The small state mark at the start of a row.
  enum class Mark {
    outline,  // installed, signed out: a 7-point ring
    filled,   // installed, signed in or unknown: a 7-point disc
    dot,      // not installed: a faint 4-point dot
  };

  enum Role {
    NameRole = Qt::UserRole + 1,  // the tool's display name
    MarkRole,                     // "outline", "filled" or "dot"
    DetailRole,                   // the status line
    InstalledRole,                // a path was found
    UsableRole,                   // installed and not signed out: the name is set in medium weight
    FragileRole,                  // installed and fragile: "may break when it updates"
    AccessibleRole,               // the row's texts combined, for assistive technologies
  };

  explicit AgentList(QObject* parent = nullptr);

  static Mark mark(const kelvo::HarnessStatus& status);
  static std::string_view markName(Mark mark);
  // "Not found", or the sign-in words (with the billing when signed in) and
  // the version, joined by " · ".
  static std::string detail(const kelvo::HarnessStatus& status);

  // None empties the list.
  void setReport(const std::optional<kelvo::DoctorReport>& report);
  const std::vector<kelvo::HarnessStatus>& harnesses() const { return harnesses_; }

  QStringList routedAround() const { return routedAround_; }
  // At least one tool is installed and not signed out: the first run can start.
  bool anyUsable() const;
  int count() const { return static_cast<int>(harnesses_.size()); }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void routedAroundChanged();
  void anyUsableChanged();
  void countChanged();

 private:
  std::vector<kelvo::HarnessStatus> harnesses_;
  QStringList routedAround_;
};

}  // namespace orvane
