#include "router/learned_model.h"

#include <charconv>
#include <unordered_map>
#include <variant>

#include "KelvoCore/event.h"
#include "KelvoCore/json.h"

namespace kelvo {
namespace {

// Trailing "/" are ignored; the root is "/", the empty path "".
std::string_view lastPathComponent(std::string_view path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "" : "/";
  const size_t slash = path.rfind('/', end);
  const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

// The cells an observation counts in: the kind's, then the folder's.
template <class F>
void forEachCell(LearnedModel& model, TaskKind kind, const std::optional<std::string>& workspace, F f) {
  f(model.cells[LearnedModel::key(kind, std::nullopt)]);
  if (workspace) f(model.cells[LearnedModel::key(kind, workspace)]);
}

int64_t countAt(const std::map<int, int64_t>& counts, Tier tier) {
  auto it = counts.find(rawValue(tier));
  return it == counts.end() ? 0 : it->second;
}

std::string moved(std::string_view kind, std::string_view way, int64_t part, int64_t whole) {
  return "you moved " + std::string(kind) + " tasks " + std::string(way) + " " + std::to_string(part) + " of " +
         std::to_string(whole) + " times";
}

std::string failedAt(std::string_view kind, Tier tier, int64_t fails, int64_t runs) {
  return std::string(kind) + " at " + std::string(label(tier)) + " failed " + std::to_string(fails) + " of " +
         std::to_string(runs);
}

bool atLeastShare(int64_t part, int64_t whole, double threshold) {
  return static_cast<double>(part) / static_cast<double>(whole) >= threshold;
}

std::optional<LearnedBias> cellBias(const LearnedModel::Cell& cell, std::string_view kind, Tier tier) {
  const int64_t n = cell.up + cell.down;
  if (n >= LearnedModel::minEvidence && atLeastShare(cell.up, n, LearnedModel::overrideShare))
    return LearnedBias{+1, moved(kind, "up", cell.up, n)};
  if (n >= LearnedModel::minEvidence && atLeastShare(cell.down, n, LearnedModel::overrideShare))
    return LearnedBias{-1, moved(kind, "down", cell.down, n)};
  const int64_t r = countAt(cell.runs, tier), f = countAt(cell.fails, tier);
  if (r >= LearnedModel::minOutcomes && atLeastShare(f, r, LearnedModel::failureShare))
    return LearnedBias{+1, failedAt(kind, tier, f, r)};
  return std::nullopt;
}

// One walk over the journal; the working maps are dropped with it.
class Fit {
 public:
  LearnedModel model;

  void operator()(const EventAgentCreated& e) { folders_[e._0.id] = e._0.workspace; }

  void operator()(const EventTurnRouted& e) {
    const Tier t = e.decision.candidate.tier();
    routed_[e.turn] = Routed{e.decision.triage.kind, t, folderOf(e.agent)};
    latest_[e.agent] = e.turn;
    current_[e.agent] = t;
  }

  void operator()(const EventCandidateChanged& e) {
    if (!e.byUser) return;
    const Routed* entry = latestRouted(e.agent);
    if (!entry) return;
    const Tier t = e.candidate.tier();
    // Measured from the routed tier, however many switches came between.
    model.recordOverride(entry->kind, entry->folder, entry->tier, t);
    current_[e.agent] = t;
  }

  void operator()(const EventTurnEnded& e) {
    auto it = routed_.find(e.turn);
    if (it == routed_.end()) return;
    const bool succeeded = isSuccess(e.outcome.status);
    if (!succeeded && !std::holds_alternative<TurnStatusFailed>(e.outcome.status)) return;
    if (e.outcome.interrupted()) return;
    auto current = current_.find(e.agent);
    const Tier tier = current == current_.end() ? it->second.tier : current->second;
    model.recordOutcome(it->second.kind, it->second.folder, tier, succeeded);
  }

  template <class Other>
  void operator()(const Other&) {}

 private:
  struct Routed {
    TaskKind kind;
    Tier tier;
    std::optional<std::string> folder;
  };

  std::optional<std::string> folderOf(const AgentID& agent) const {
    auto it = folders_.find(agent);
    return it == folders_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  const Routed* latestRouted(const AgentID& agent) const {
    auto turn = latest_.find(agent);
    if (turn == latest_.end()) return nullptr;
    auto entry = routed_.find(turn->second);
    return entry == routed_.end() ? nullptr : &entry->second;
  }

  std::unordered_map<AgentID, std::string> folders_;
  std::unordered_map<TurnID, Routed> routed_;
  std::unordered_map<AgentID, TurnID> latest_;
  std::unordered_map<AgentID, Tier> current_;
};

// The coded form of a cell: tier keys as decimal text.
struct CellWire {
  int64_t up = 0;
  int64_t down = 0;
  std::map<std::string, int64_t> runs;
  std::map<std::string, int64_t> fails;

  static constexpr auto fields() {
    return std::tuple{field("up", &CellWire::up), field("down", &CellWire::down), field("runs", &CellWire::runs),
                      field("fails", &CellWire::fails)};
  }
};

std::map<std::string, int64_t> byText(const std::map<int, int64_t>& counts) {
  std::map<std::string, int64_t> out;
  for (const auto& [tier, n] : counts) out[std::to_string(tier)] = n;
  return out;
}

std::map<int, int64_t> byTier(const std::map<std::string, int64_t>& counts) {
  std::map<int, int64_t> out;
  for (const auto& [text, n] : counts) {
    int tier = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), tier);
    if (error != std::errc() || end != text.data() + text.size()) json::fail("a tier key must be a decimal integer");
    out[tier] = n;
  }
  return out;
}

}  // namespace

std::string LearnedModel::key(TaskKind kind, const std::optional<std::string>& workspace) {
  std::string k(rowOf(kind).name);
  if (workspace) (k += "@") += lastPathComponent(*workspace);
  return k;
}

void LearnedModel::recordOverride(TaskKind kind, const std::optional<std::string>& workspace, Tier from, Tier to) {
  if (from == to) return;
  forEachCell(*this, kind, workspace, [&](Cell& cell) { ++(from < to ? cell.up : cell.down); });
}

void LearnedModel::recordOutcome(TaskKind kind, const std::optional<std::string>& workspace, Tier tier, bool success) {
  forEachCell(*this, kind, workspace, [&](Cell& cell) {
    ++cell.runs[rawValue(tier)];
    if (!success) ++cell.fails[rawValue(tier)];
  });
}

LearnedBias LearnedModel::bias(TaskKind kind, const std::optional<std::string>& workspace, Tier tier) const {
  std::string_view kindName = rowOf(kind).name;
  std::vector<std::string> keys;
  if (workspace) keys.push_back(key(kind, workspace));
  keys.push_back(key(kind, std::nullopt));
  for (const std::string& k : keys) {
    auto cell = cells.find(k);
    if (cell == cells.end()) continue;
    if (auto b = cellBias(cell->second, kindName, tier)) return *b;
  }
  return {};
}

struct LearnedModel::Fitter::Walk : Fit {};

LearnedModel::Fitter::Fitter() : walk_(std::make_unique<Walk>()) {}
LearnedModel::Fitter::~Fitter() = default;

void LearnedModel::Fitter::see(const Envelope& envelope) { std::visit(static_cast<Fit&>(*walk_), envelope.event); }

LearnedModel LearnedModel::Fitter::take() { return std::move(walk_->model); }

LearnedModel LearnedModel::fit(std::span<const Envelope> envelopes) {
  Fitter fitter;
  for (const Envelope& envelope : envelopes) fitter.see(envelope);
  return fitter.take();
}

void kelvoEncode(json::Value& out, const LearnedModel::Cell& cell) {
  json::write(out, CellWire{cell.up, cell.down, byText(cell.runs), byText(cell.fails)});
}

void kelvoDecode(const json::Value& in, LearnedModel::Cell& cell) {
  CellWire wire;
  json::read(in, wire);
  cell = LearnedModel::Cell{wire.up, wire.down, byTier(wire.runs), byTier(wire.fails)};
}

}  // namespace kelvo
