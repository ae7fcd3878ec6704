#include "KelvoCore/routing_vocabulary.h"

#include <algorithm>

namespace kelvo {

Triage::Triage(TaskKind kind, int64_t difficulty, bool risky, bool needsVision, Source source)
    : kind(kind), difficulty(std::clamp<int64_t>(difficulty, 1, 5)), risky(risky), needsVision(needsVision),
      source(source) {}

std::optional<RouteDecision> decision(const RoutePlan& plan) {
  if (const auto* run = std::get_if<RouteRun>(&plan)) return run->_0;
  if (const auto* ask = std::get_if<RouteAsk>(&plan)) return ask->decision;
  return std::nullopt;
}

}  // namespace kelvo
