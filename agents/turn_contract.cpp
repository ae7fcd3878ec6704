#include "agents/turn_contract.h"

namespace kelvo {

AdapterError AdapterError::notInstalled(const Harness& harness) {
  return AdapterError(std::string(displayName(harness)) + " is not installed");
}

}  // namespace kelvo
