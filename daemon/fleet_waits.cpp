/*
 * The cap and network-failure methods throw UserError with kNotBuiltYet before touching their
 * arguments or the fleet, so no wait is scheduled and no failure is classified or counted.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

void Fleet::capped(const AgentID&, const TurnRecord&, const PlanID&, std::optional<double>) { throw UserError(std::string(kNotBuiltYet)); }

bool Fleet::isNetworkFailure(const std::string&) { throw UserError(std::string(kNotBuiltYet)); }

int Fleet::networkFailuresInARow(const AgentID&) const { throw UserError(std::string(kNotBuiltYet)); }

void Fleet::scheduleWait(const AgentID&, const TurnID&, double, double) { throw UserError(std::string(kNotBuiltYet)); }

}  // namespace kelvo
