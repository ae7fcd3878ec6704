#include "router/learned_model.h"

#include <charconv>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// "debug", or "debug@billing-api": the cell of a kind, or of a kind in a
// folder, written into `out`.
void writeKey(std::string& out, TaskKind kind, std::optional<std::string_view> workspace) {
  out.assign(rowOf(kind).name);
  if (workspace) (out += "@") += lastPathComponent(*workspace);
}

std::string keyOf(TaskKind kind, std::optional<std::string_view> workspace) {
  std::string k;
  writeKey(k, kind, workspace);
  return k;
}

// The cells an observation counts in, the kind's, then the folder's, as
// `cellOf(kind, workspace)` finds them.
template <class CellOf, class F>
void forEachCell(CellOf&& cellOf, TaskKind kind, std::optional<std::string_view> workspace, F f) {
  f(cellOf(kind, std::nullopt));
  if (workspace) f(cellOf(kind, workspace));
}

template <class CellOf>
void countOverride(CellOf&& cellOf, TaskKind kind, std::optional<std::string_view> workspace, Tier from, Tier to) {
  if (from == to) return;
  forEachCell(cellOf, kind, workspace, [&](LearnedModel::Cell& cell) { ++(from < to ? cell.up : cell.down); });
}

template <class CellOf>
void countOutcome(CellOf&& cellOf, TaskKind kind, std::optional<std::string_view> workspace, Tier tier, bool success) {
  forEachCell(cellOf, kind, workspace, [&](LearnedModel::Cell& cell) {
    ++cell.runs[rawValue(tier)];
    if (!success) ++cell.fails[rawValue(tier)];
  });
}

// A model's cells by key, straight from its map.
auto cellsOf(LearnedModel& model) {
  return [&model](TaskKind kind, std::optional<std::string_view> workspace) -> LearnedModel::Cell& {
    return model.cells[keyOf(kind, workspace)];
  };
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

// A map from identifiers the walk has copied into its arena: open
// addressing with linear probing over one array, so a lookup is a hash and
// mostly one cache line, where a node map chases a pointer or two per
// step. Entries are never removed.
template <class V>
class IdMap {
 public:
  struct Entry {
    std::string_view key;
    V value{};
  };

  Entry* find(std::string_view key) {
    if (slots_.empty()) return nullptr;
    Slot& slot = slotOf(key, marked(key));
    return slot.mark ? &slot.entry : nullptr;
  }

  // The entry under `key`, made when missing with the key `copy(key)`
  // returns (the map holds the key as a view).
  template <class Copy>
  Entry& at(std::string_view key, Copy&& copy) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    const uint64_t mark = marked(key);
    Slot& slot = slotOf(key, mark);
    if (!slot.mark) {
      slot.mark = mark;
      slot.entry.key = copy(key);
      ++count_;
    }
    return slot.entry;
  }

 private:
  struct Slot {
    uint64_t mark = 0;  // the key's hash with its top bit set; 0: free
    Entry entry;
  };

  static uint64_t marked(std::string_view key) { return std::hash<std::string_view>{}(key) | (uint64_t{1} << 63); }

  Slot& slotOf(std::string_view key, uint64_t mark) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(mark) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.mark || (slot.mark == mark && slot.entry.key == key)) return slot;
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() ? slots_.size() * 2 : 1024);
    old.swap(slots_);
    for (Slot& slot : old)
      if (slot.mark) slotOf(slot.entry.key, slot.mark) = slot;
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// One walk over the journal; the working maps are dropped with it. It
// remembers every agent and turn of the journal, tens of thousands at a
// daemon's start: their identifiers and folders are copied into one arena,
// so neither filling the maps nor dropping them costs an allocation per
// entry.
class Fit {
  // The cell counter of the model being fitted (its deduced type must be
  // seen before the handlers use it).
  auto cells() {
    return [this](TaskKind kind, std::optional<std::string_view> workspace) -> LearnedModel::Cell& {
      return cellOf(kind, workspace);
    };
  }

 public:
  LearnedModel model;

  void operator()(const EventAgentCreated& e) {
    const std::string_view folder = intern(e._0.workspace);
    set(folders_, e._0.id.rawValue, folder);
  }

  void operator()(const EventTurnRouted& e) {
    const Tier t = e.decision.candidate.tier();
    const std::string_view turn = set(routed_, e.turn.rawValue, Routed{e.decision.triage.kind, t, folderOf(e.agent)});
    set(latest_, e.agent.rawValue, turn);
    set(current_, e.agent.rawValue, t);
  }

  void operator()(const EventCandidateChanged& e) {
    if (!e.byUser) return;
    const Routed* entry = latestRouted(e.agent);
    if (!entry) return;
    const Tier t = e.candidate.tier();
    // Measured from the routed tier, however many switches came between.
    countOverride(cells(), entry->kind, entry->folder, entry->tier, t);
    set(current_, e.agent.rawValue, t);
  }

  void operator()(const EventTurnEnded& e) {
    auto* routed = routed_.find(e.turn.rawValue);
    if (!routed) return;
    const bool succeeded = isSuccess(e.outcome.status);
    if (!succeeded && !std::holds_alternative<TurnStatusFailed>(e.outcome.status)) return;
    if (e.outcome.interrupted()) return;
    auto* current = current_.find(e.agent.rawValue);
    const Tier tier = current ? current->value : routed->value.tier;
    countOutcome(cells(), routed->value.kind, routed->value.folder, tier, succeeded);
  }

  template <class Other>
  void operator()(const Other&) {}

 private:
  struct Routed {
    TaskKind kind{};
    Tier tier{};
    std::optional<std::string_view> folder;
  };

  std::string_view intern(std::string_view text) {
    if (text.empty()) return {};
    char* copy = static_cast<char*>(arena_.allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
  }

  // Sets the value under `key`, copying the key into the arena the first
  // time; returns the key as the map holds it.
  template <class V>
  std::string_view set(IdMap<V>& map, std::string_view key, V value) {
    auto& entry = map.at(key, [&](std::string_view k) { return intern(k); });
    entry.value = value;
    return entry.key;
  }

  std::optional<std::string_view> folderOf(const AgentID& agent) {
    auto* entry = folders_.find(agent.rawValue);
    return entry ? std::optional<std::string_view>(entry->value) : std::nullopt;
  }

  const Routed* latestRouted(const AgentID& agent) {
    auto* turn = latest_.find(agent.rawValue);
    if (!turn) return nullptr;
    auto* entry = routed_.find(turn->value);
    return entry ? &entry->value : nullptr;
  }

  // A journal has a cell per kind and folder, thousands of them: they are
  // found through a hash of their keys, where the model's ordered map
  // would compare a dozen keys for each.
  LearnedModel::Cell& cellOf(TaskKind kind, std::optional<std::string_view> workspace) {
    writeKey(key_, kind, workspace);
    auto& entry = cells_.at(key_, [&](std::string_view k) { return intern(k); });
    if (!entry.value) entry.value = &model.cells[key_];
    return *entry.value;
  }

  std::pmr::monotonic_buffer_resource arena_{size_t{1} << 16};
  std::string key_;  // the cell key being looked up, its buffer kept
  IdMap<LearnedModel::Cell*> cells_;
  IdMap<std::string_view> folders_;
  IdMap<Routed> routed_;
  IdMap<std::string_view> latest_;
  IdMap<Tier> current_;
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
  return keyOf(kind, workspace);
}

void LearnedModel::recordOverride(TaskKind kind, const std::optional<std::string>& workspace, Tier from, Tier to) {
  countOverride(cellsOf(*this), kind, workspace, from, to);
}

void LearnedModel::recordOutcome(TaskKind kind, const std::optional<std::string>& workspace, Tier tier, bool success) {
  countOutcome(cellsOf(*this), kind, workspace, tier, success);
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
