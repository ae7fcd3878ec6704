// The last seven days of agent work, read from the journal alone so that
// earlier daemon runs count too. The whole journal is read for each report
// (nothing is cached), on a thread of its own: a journal of months takes
// seconds to read, and the strand serves turns and clients meanwhile. A
// line being appended during the read may be missed; the next report has it. Costs are summed per turn, since the long-context
// rates apply to one turn's usage, not to a model's weekly total.
#include <algorithm>
#include <unordered_map>

#include "KelvoDaemon/fleet.h"

namespace kelvo {
namespace {

constexpr double kWeek = 604800;
// The catalog's frontier Claude model: what the same work would have cost
// on the strongest model.
const ModelID kReference("claude-fable-5-1");

// A turn that failed before doing anything (a start failure) is no work.
bool counts(const TurnOutcome& outcome) { return outcome.durationMs > 0 || outcome.usage.output > 0; }

bool escalated(const RouteDecision& decision) {
  return std::ranges::any_of(decision.trace, [](const LayerNote& n) { return n.layer == Layer::escalation; });
}

class Tally {
 public:
  explicit Tally(double since) : since_(since) {
    const ModelSpec* spec = ModelCatalog::spec(kReference);
    if (spec) reference_ = spec->price;
  }

  void add(const Envelope& envelope) {
    if (envelope.at < since_) return;
    if (const auto* e = std::get_if<EventTurnRouted>(&envelope.event)) decisions_[e->turn] = e->decision;
    if (const auto* e = std::get_if<EventCandidateChanged>(&envelope.event); e && e->byUser) ++report_.overrides;
    if (const auto* e = std::get_if<EventTurnEnded>(&envelope.event); e && counts(e->outcome)) ended(*e);
  }

  WeekReport finish() && {
    report_.since = since_;
    for (auto& [model, row] : rows_) report_.rows.push_back(std::move(row));
    std::ranges::stable_sort(report_.rows, std::ranges::greater{}, &WeekReport::Row::turns);
    for (const auto& row : report_.rows)
      if (row.listPriceUSD) report_.listPriceUSD = report_.listPriceUSD.value_or(0) + *row.listPriceUSD;
    if (!report_.rows.empty()) report_.strongestListPriceUSD = referenceTotal_;
    return std::move(report_);
  }

 private:
  void ended(const EventTurnEnded& e) {
    const TurnOutcome& outcome = e.outcome;
    auto [it, fresh] = rows_.try_emplace(outcome.model);
    WeekReport::Row& row = it->second;
    if (fresh) row.model = outcome.model;
    ++row.turns;
    if (isSuccess(outcome.status)) ++row.succeeded;
    row.usage = row.usage + outcome.usage;
    if (auto price = outcome.listPriceUSD()) row.listPriceUSD = row.listPriceUSD.value_or(0) + *price;
    if (reference_) referenceTotal_ += reference_->cost(outcome.usage);
    auto decision = decisions_.find(e.turn);
    if (decision != decisions_.end() && escalated(decision->second)) ++report_.escalations;
  }

  double since_;
  std::optional<Price> reference_;
  double referenceTotal_ = 0;
  std::map<ModelID, WeekReport::Row> rows_;  // by id, so equal counts list in a fixed order
  std::unordered_map<TurnID, RouteDecision> decisions_;
  WeekReport report_;
};

}  // namespace

WeekReport Fleet::week(double now) const { return week(journal_->url(), now); }

WeekReport Fleet::week(const std::filesystem::path& journal, double now) {
  Tally tally(now - kWeek);
  Journal::read(journal, [&](Envelope&& envelope) { tally.add(envelope); });
  return std::move(tally).finish();
}

async::awaitable<WeekReport> Fleet::readWeek(double now) {
  return async::handOff<WeekReport>([journal = journal_->url(), now] { return Fleet::week(journal, now); }, offload);
}

}  // namespace kelvo
