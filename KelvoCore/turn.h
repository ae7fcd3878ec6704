#pragma once
// One turn of an agent: what it was asked, how it was routed, and once it has
// ended, its outcome. The outcome's decoding is lenient in the two counts an
// older writer may have left out (files changed, permission denials) and
// strict in the rest. The list price is derived from the catalog on every
// read and never stored: a catalog update re-prices old turns, and an
// unknown or unpriced model gives none rather than a guess.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KelvoCore/fields.h"
#include "KelvoCore/json_value.h"
#include "KelvoCore/model_catalog.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/routing_vocabulary.h"
#include "KelvoCore/typed_id.h"
#include "KelvoCore/untrusted_text.h"
#include "KelvoCore/witness.h"

namespace kelvo {

struct TurnStatusSucceeded {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const TurnStatusSucceeded&, const TurnStatusSucceeded&) = default;
};
// Stopped by the user (or the daemon). A turn on a server gets a note once
// the stop has landed there, saying what became of its tool; written only
// then, so older readers see the stop as before.
struct TurnStatusStopped {
  std::optional<std::string> note;
  static constexpr auto fields() { return std::tuple{field("note", &TurnStatusStopped::note)}; }
  friend bool operator==(const TurnStatusStopped&, const TurnStatusStopped&) = default;
};
struct TurnStatusFailed {
  std::string reason;  // for the user
  static constexpr auto fields() { return std::tuple{field("reason", &TurnStatusFailed::reason)}; }
  friend bool operator==(const TurnStatusFailed&, const TurnStatusFailed&) = default;
};
// The plan paying for the turn reached its cap; it resets at `resetsAt` when known.
struct TurnStatusCapped {
  PlanID plan;
  std::optional<double> resetsAt;
  static constexpr auto fields() {
    return std::tuple{field("plan", &TurnStatusCapped::plan), field("resetsAt", &TurnStatusCapped::resetsAt)};
  }
  friend bool operator==(const TurnStatusCapped&, const TurnStatusCapped&) = default;
};

using TurnStatus = std::variant<TurnStatusSucceeded, TurnStatusFailed, TurnStatusStopped, TurnStatusCapped>;
constexpr std::array<std::string_view, 4> caseNames(Tag<TurnStatus>) {
  return {"succeeded", "failed", "stopped", "capped"};
}

constexpr bool isSuccess(const TurnStatus& status) { return std::holds_alternative<TurnStatusSucceeded>(status); }

struct TurnOutcome {
  TurnStatus status;
  UntrustedText summary;  // the agent's final text
  ModelID model;
  TokenUsage usage;
  int64_t durationMs = 0;
  std::vector<std::string> filesChanged;
  int64_t permissionDenials = 0;
  std::optional<double> reportedCostUSD;  // what the tool said it cost, when it says
  std::optional<Witness> witness;         // the check of the summary's claimed edits
  // The server a turn given up on may still run on (its link died, or the
  // daemon ended while it ran there) until a stop lands there. Kept in the
  // journal as well as on the daemon's stop list, so a list the disk
  // refused is found again at the next start.
  std::optional<std::string> leftRunningOn;

  // The catalog's list price of `usage` in US dollars; none for a model the
  // catalog does not know or does not price. The reported cost plays no part.
  std::optional<double> listPriceUSD() const;

  // The failure the daemon records for a turn it stopped before the turn
  // could finish (the daemon itself ended mid-turn). It is not the agent's
  // failure, so routing and the learned model leave such a turn out.
  static std::string interruptedReason();
  // The same for a turn whose tool never started (it was queued or waiting).
  static std::string notStartedReason();
  bool interrupted() const;

  // An outcome the daemon gives a turn itself: its status and the sentence
  // shown for it, nothing used or changed.
  static TurnOutcome said(TurnStatus status, std::string_view text, ModelID model);

  static constexpr auto fields() {
    return std::tuple{field("status", &TurnOutcome::status),
                      field("summary", &TurnOutcome::summary),
                      field("model", &TurnOutcome::model),
                      field("usage", &TurnOutcome::usage),
                      field("durationMs", &TurnOutcome::durationMs),
                      fieldOrDefault("filesChanged", &TurnOutcome::filesChanged),
                      fieldOrDefault("permissionDenials", &TurnOutcome::permissionDenials),
                      field("reportedCostUSD", &TurnOutcome::reportedCostUSD),
                      field("witness", &TurnOutcome::witness),
                      field("leftRunningOn", &TurnOutcome::leftRunningOn)};
  }
  friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};

// Coded in turn.cpp: "filesChanged" and "permissionDenials" may be missing
// or null (empty, 0); every other non-optional key is required.
void kelvoEncode(json::Value& out, const TurnOutcome& outcome);
void kelvoEncodeText(std::string& out, const TurnOutcome& outcome);
void kelvoDecode(const json::Value& in, TurnOutcome& outcome);

struct TurnRecord {
  TurnID id;
  std::string ask;  // the task or instruction sent
  RouteDecision decision;
  double startedAt = 0;  // when routed; set again when the process starts
  std::optional<double> endedAt;
  std::optional<TurnOutcome> outcome;  // none until the turn ends
  // A delayed retry of the turn that failed on the network, whatever its ask.
  std::optional<TurnID> retryOf{};

  static constexpr auto fields() {
    return std::tuple{field("id", &TurnRecord::id),
                      field("ask", &TurnRecord::ask),
                      field("decision", &TurnRecord::decision),
                      field("startedAt", &TurnRecord::startedAt),
                      field("endedAt", &TurnRecord::endedAt),
                      field("outcome", &TurnRecord::outcome),
                      field("retryOf", &TurnRecord::retryOf)};
  }
  friend bool operator==(const TurnRecord&, const TurnRecord&) = default;
};

}  // namespace kelvo
