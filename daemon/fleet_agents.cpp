/*
 * Each of these four requests throws UserError with kNotBuiltYet before touching the fleet, so the
 * caller gets an exception and no Reply.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

Reply Fleet::override(const AgentID&, const Candidate&) { throw UserError(std::string(kNotBuiltYet)); }

Reply Fleet::stop(const AgentID&) { throw UserError(std::string(kNotBuiltYet)); }

Reply Fleet::remove(const AgentID&) { throw UserError(std::string(kNotBuiltYet)); }

Reply Fleet::adopt(const DiscoveredSession&) { throw UserError(std::string(kNotBuiltYet)); }

}  // namespace kelvo
