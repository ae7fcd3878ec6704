#pragma once
// Feeding lines to a stream parser and reading what came out, for parser
// and adapter tests.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/turn_contract.h"

namespace kelvo::testing {

// Every signal of the lines, in order.
inline std::vector<AgentSignal> feed(StreamParser& parser, const std::vector<std::string>& lines) {
  std::vector<AgentSignal> out;
  for (const auto& line : lines) {
    auto signals = parser.consume(line);
    out.insert(out.end(), signals.begin(), signals.end());
  }
  return out;
}

// The finish when it is the last signal.
inline std::optional<Finish> finishOf(const std::vector<AgentSignal>& signals) {
  const auto* finished = signals.empty() ? nullptr : std::get_if<agent_signal::Finished>(&signals.back());
  if (finished == nullptr) return std::nullopt;
  return finished->_0;
}

}  // namespace kelvo::testing
