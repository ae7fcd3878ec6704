#include "KelvoCore/turn.h"

#include "KelvoCore/brand.h"
#include "KelvoCore/json.h"

namespace kelvo {

std::string TurnOutcome::interruptedReason() {
  return std::string(Brand::name) +
         " stopped before this turn finished. Press O in the Inbox to open its folder and check where it got to.";
}

std::string TurnOutcome::notStartedReason() { return std::string(Brand::name) + " stopped before this turn started."; }

bool TurnOutcome::interrupted() const {
  const auto* failed = std::get_if<TurnStatusFailed>(&status);
  return failed && (failed->reason == interruptedReason() || failed->reason == notStartedReason());
}

std::optional<double> TurnOutcome::listPriceUSD() const {
  const ModelSpec* spec = ModelCatalog::spec(model);
  if (!spec || !spec->price) return std::nullopt;
  return spec->price->cost(usage);
}

TurnOutcome TurnOutcome::said(TurnStatus status, std::string_view text, ModelID model) {
  TurnOutcome outcome;
  outcome.status = std::move(status);
  outcome.summary = UntrustedText(text);
  outcome.model = std::move(model);
  return outcome;
}

void kelvoEncode(json::Value& out, const TurnOutcome& outcome) { json::writeFields(out, outcome); }
void kelvoEncodeText(std::string& out, const TurnOutcome& outcome) { json::writeFieldsText(out, outcome); }

void kelvoDecode(const json::Value& in, TurnOutcome& outcome) {
  TurnOutcome read;
  json::readFields(in, read);
  outcome = std::move(read);
}

}  // namespace kelvo
