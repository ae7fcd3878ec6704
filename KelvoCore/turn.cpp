#include "KelvoCore/turn.h"

#include "KelvoCore/json.h"

namespace kelvo {

std::optional<double> TurnOutcome::listPriceUSD() const {
  const ModelSpec* spec = ModelCatalog::spec(model);
  if (!spec || !spec->price) return std::nullopt;
  return spec->price->cost(usage);
}

void kelvoEncode(json::Value& out, const TurnOutcome& outcome) { json::writeFields(out, outcome); }

void kelvoDecode(const json::Value& in, TurnOutcome& outcome) {
  TurnOutcome read;
  json::readFields(in, read);
  outcome = std::move(read);
}

}  // namespace kelvo
