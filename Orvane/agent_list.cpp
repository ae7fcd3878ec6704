/*
 * Turns a doctor report into list rows for a Qt view, one per harness status. setReport takes in
 * each new report, changing rows in place when the tools are the same and resetting the model
 * otherwise, then signals the derived properties that changed. data answers from the stored
 * statuses, building marks and text on each call, so no formatted copy can go stale.
 */
#include "Orvane/agent_list.h"

#include <algorithm>

#include "KelvoCore/plans.h"
#include "KelvoCore/provider.h"

namespace orvane {

using kelvo::HarnessStatus;

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Compares harnesses by position, and lengths too: the same tools in another order count as
// different, since rows are matched by index.
bool sameTools(const std::vector<HarnessStatus>& a, const std::vector<HarnessStatus>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const HarnessStatus& x, const HarnessStatus& y) { return x.harness == y.harness; });
}

}  // namespace

AgentList::AgentList(QObject* parent) : QAbstractListModel(parent) {}

// The path is tested first, so a tool that wasn't found is a dot whatever its sign-in says. An
// unknown sign-in shows as filled; only a definite signedOut gives the outline.
AgentList::Mark AgentList::mark(const HarnessStatus& status) {
  if (!status.path) return Mark::dot;
  return status.signIn == HarnessStatus::SignIn::signedOut ? Mark::outline : Mark::filled;
}

std::string_view AgentList::markName(Mark mark) {
  switch (mark) {
    case Mark::outline: return "outline";
    case Mark::filled: return "filled";
    case Mark::dot: return "dot";
  }
  return "dot";
}

// Billing appears only when signed in, while a known version follows any sign-in state. A
// signed-in tool with both reads as "Signed in", the billing label, then the version, with
// kMiddleDot between them.
std::string AgentList::detail(const HarnessStatus& status) {
  if (!status.path) return "Not found";
  std::string line;
  switch (status.signIn) {
    case HarnessStatus::SignIn::signedIn:
      line = "Signed in";
      if (status.billing) line += std::string(kelvo::kMiddleDot) + kelvo::label(*status.billing);
      break;
    case HarnessStatus::SignIn::signedOut: line = "Not signed in"; break;
    case HarnessStatus::SignIn::unknown: line = "Sign-in unknown"; break;
  }
  if (status.version) line += std::string(kelvo::kMiddleDot) + *status.version;
  return line;
}

void AgentList::setReport(const std::optional<kelvo::DoctorReport>& report) {
  // Both are read before harnesses_ changes, for the comparisons at the end.
  const bool usableBefore = anyUsable();
  const int countBefore = count();
  std::vector<HarnessStatus> next = report ? report->harnesses : std::vector<HarnessStatus>{};
  // Updating in place lets a view keep its selection and scroll position, which a reset would
  // lose.
  if (sameTools(harnesses_, next)) {
    for (size_t i = 0; i < next.size(); ++i) {
      if (harnesses_[i] == next[i]) continue;
      harnesses_[i] = next[i];
      const QModelIndex at = index(static_cast<int>(i));
      Q_EMIT dataChanged(at, at);
    }
  } else {
    beginResetModel();
    harnesses_ = std::move(next);
    endResetModel();
  }
  // Stays empty without a report, so a missing report clears earlier notes as well as the rows.
  QStringList notes;
  if (report)
    for (const auto& note : report->routedAround) notes << QString::fromStdString(note);
  if (notes != routedAround_) {
    routedAround_ = notes;
    Q_EMIT routedAroundChanged();
  }
  if (count() != countBefore) Q_EMIT countChanged();
  if (anyUsable() != usableBefore) Q_EMIT anyUsableChanged();
}

bool AgentList::anyUsable() const {
  return std::any_of(harnesses_.begin(), harnesses_.end(), [](const HarnessStatus& s) { return s.usable(); });
}

// A flat list: rows have no children, so a valid parent yields 0.
int AgentList::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant AgentList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const HarnessStatus& status = harnesses_[static_cast<size_t>(index.row())];
  const bool installed = status.path.has_value();
  switch (role) {
    case NameRole: return qs(kelvo::displayName(status.harness));
    case MarkRole: return qs(markName(mark(status)));
    case DetailRole: return QString::fromStdString(detail(status));
    case InstalledRole: return installed;
    case UsableRole: return status.usable();
    case FragileRole: return installed && status.fragile;
    // One sentence for screen readers, with the fragile warning placed between name and detail.
    case AccessibleRole: {
      QStringList parts{qs(kelvo::displayName(status.harness))};
      if (installed && status.fragile) parts << QStringLiteral("may break when it updates");
      parts << QString::fromStdString(detail(status));
      return parts.join(QStringLiteral(", "));
    }
    default: return {};
  }
}

QHash<int, QByteArray> AgentList::roleNames() const {
  return {{NameRole, "name"},           {MarkRole, "mark"},         {DetailRole, "detail"},
          {InstalledRole, "installed"}, {UsableRole, "usable"},     {FragileRole, "fragile"},
          {AccessibleRole, "accessibleText"}};
}

}  // namespace orvane
