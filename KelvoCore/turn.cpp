#include "KelvoCore/turn.h"

#include "KelvoCore/brand.h"
#include "KelvoCore/json.h"

namespace kelvo {

std::string TurnOutcome::interruptedReason() {
  return std::string(Brand::name) +
         " stopped before this turn finished. Press O in the Inbox to open its folder and check where it got to.";
}

bool TurnOutcome::interrupted() const {
  const auto* failed = std::get_if<TurnStatusFailed>(&status);
  return failed && failed->reason == interruptedReason();
}

std::optional<double> TurnOutcome::listPriceUSD() const {
  const ModelSpec* spec = ModelCatalog::spec(model);
  if (!spec || !spec->price) return std::nullopt;
  return spec->price->cost(usage);
}

void kelvoEncode(json::Value& out, const TurnOutcome& outcome) { json::writeFields(out, outcome); }

void kelvoDecode(const json::Value& in, TurnOutcome& outcome) {
  if (!in.is_object()) json::failType("an object", in);
  for (std::string_view key : {"status", "summary", "model", "usage", "durationMs"}) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) json::fail("missing key \"" + std::string(key) + "\"");
  }
  // The required keys are present, so the tolerant read leaves only the two
  // lenient counts (and the optionals) at their defaults.
  TurnOutcome read;
  json::readFields(in, read, /*tolerant=*/true);
  outcome = std::move(read);
}

}  // namespace kelvo
