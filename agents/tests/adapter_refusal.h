#pragma once
// For adapter tests: what the user reads when a launch is refused.
#include <functional>
#include <string>

#include "agents/turn_contract.h"

namespace kelvo::testing {

// The sentence of the AdapterError that `launch` throws; "launched" when it
// throws none.
inline std::string refusal(const std::function<void()>& launch) {
  try {
    launch();
  } catch (const AdapterError& e) {
    return e.sentence();
  }
  return "launched";
}

}  // namespace kelvo::testing
