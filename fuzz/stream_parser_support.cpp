#include <cmath>
#include <variant>

#include "KelvoCore/json.h"
#include "fuzz/stream_parser_fuzz.h"

namespace kelvo::fuzz {

void checkSignals(const std::vector<AgentSignal>& signals) {
  size_t finishes = 0;
  for (const auto& signal : signals) {
    if (const auto* usage = std::get_if<agent_signal::PlanUsage>(&signal)) {
      // Becomes a journal event; a number that is not finite cannot be written.
      try {
        (void)json::encode(usage->_0);
      } catch (const json::EncodeError&) {
        require(false, "a plan usage snapshot encodes");
      }
    }
    if (const auto* finished = std::get_if<agent_signal::Finished>(&signal)) {
      ++finishes;
      const auto& cost = finished->_0.reportedCostUSD;
      require(!cost || std::isfinite(*cost), "a reported cost is finite");
    }
  }
  require(finishes == 1, "a turn finishes exactly once");
  require(std::holds_alternative<agent_signal::Finished>(signals.back()), "the finish is the last signal");
}

}  // namespace kelvo::fuzz
