/*
 * Finishing a turn and asksBack both throw UserError with kNotBuiltYet; no state changes.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

void Fleet::finish(const AgentID&, const TurnID&, const Finish&) { throw UserError(std::string(kNotBuiltYet)); }

bool Fleet::asksBack(const std::string&) { throw UserError(std::string(kNotBuiltYet)); }

}  // namespace kelvo
