#pragma once
// What routing has learned from the user: per task kind, and per kind in one
// workspace folder, how often the user moved an agent to a stronger or a
// weaker tier than the router picked, and how often turns at each tier
// failed. From these counters `bias` proposes at most one tier of
// correction, with a note for the routing trace.
//
// The model lives only in the daemon's memory: `fit` rebuilds it from the
// journal at every start, and the daemon's serialised fleet keeps it current.
// It is a plain value, copied into each routing context. Evidence thresholds
// (3 overrides, 5 turns at a tier) keep one stray switch or failure from
// moving every later task; a folder's own cell speaks before its kind's.
// Folders are keyed by their last path component, so two checkouts of one
// project share their cells.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "KelvoCore/fields.h"
#include "KelvoCore/json_value.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/routing_vocabulary.h"

namespace kelvo {

struct Envelope;

// A proposed change of tier: -1, 0 or +1; the note is there exactly when the
// change is not 0.
struct LearnedBias {
  int delta = 0;
  std::optional<std::string> note;
  friend bool operator==(const LearnedBias&, const LearnedBias&) = default;
};

struct LearnedModel {
  struct Cell {
    int64_t up = 0;                // moved to a stronger tier than routed
    int64_t down = 0;              // moved to a weaker one
    std::map<int, int64_t> runs;   // by tier raw value: turns counted
    std::map<int, int64_t> fails;  // by tier raw value: of those, failed
    friend bool operator==(const Cell&, const Cell&) = default;
  };

  static constexpr int64_t minEvidence = 3;
  static constexpr int64_t minOutcomes = 5;
  static constexpr double overrideShare = 0.7;
  static constexpr double failureShare = 0.4;

  std::map<std::string, Cell> cells;

  // "debug", or "debug@billing-api" for the folder /home/me/src/billing-api.
  static std::string key(TaskKind kind, const std::optional<std::string>& workspace);

  void recordOverride(TaskKind kind, const std::optional<std::string>& workspace, Tier from, Tier to);
  void recordOutcome(TaskKind kind, const std::optional<std::string>& workspace, Tier tier, bool success);
  LearnedBias bias(TaskKind kind, const std::optional<std::string>& workspace, Tier tier) const;

  // A new model from the journal's envelopes, in the order given. Events
  // about agents or turns the walk has not met are skipped.
  static LearnedModel fit(std::span<const Envelope> envelopes);

  // The same walk an envelope at a time, so a replay that reads the journal
  // once can fit the model without holding every envelope.
  class Fitter {
   public:
    Fitter();
    ~Fitter();
    Fitter(const Fitter&) = delete;
    Fitter& operator=(const Fitter&) = delete;
    void see(const Envelope& envelope);
    LearnedModel take();

   private:
    struct Walk;
    std::unique_ptr<Walk> walk_;
  };

  static constexpr auto fields() { return std::tuple{field("cells", &LearnedModel::cells)}; }
  friend bool operator==(const LearnedModel&, const LearnedModel&) = default;
};

// A cell's tier maps are objects keyed by the tier in decimal: {"3": 7}.
void kelvoEncode(json::Value& out, const LearnedModel::Cell& cell);
void kelvoDecode(const json::Value& in, LearnedModel::Cell& cell);

}  // namespace kelvo
