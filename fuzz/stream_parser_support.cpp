#include <cmath>
#include <variant>

#include "KelvoCore/json.h"
#include "fuzz/stream_parser_fuzz.h"

namespace kelvo::fuzz {

namespace {

// The finishes among the signals; checks what every signal must satisfy.
size_t finishes(const std::vector<AgentSignal>& signals) {
  size_t n = 0;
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
      ++n;
      const auto& cost = finished->_0.reportedCostUSD;
      require(!cost || std::isfinite(*cost), "a reported cost is finite");
    }
  }
  return n;
}

}  // namespace

void checkSignals(const std::vector<AgentSignal>& fromLines, const std::vector<AgentSignal>& fromEnd) {
  const size_t early = finishes(fromLines);
  const size_t late = finishes(fromEnd);
  require(early + late > 0, "a turn finishes");
  require(early == 0 || late == 0, "end reports a finish only when no line did");
  require(late <= 1, "end reports at most one finish");
}

}  // namespace kelvo::fuzz
