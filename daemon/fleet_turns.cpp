/*
 * The plain turn methods throw UserError with kNotBuiltYet as soon as they are called, before any
 * state changes; the stall watch is a coroutine that ends without error.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

void Fleet::startNext(const AgentID&) { throw UserError(std::string(kNotBuiltYet)); }

void Fleet::start(const AgentID&, const TurnID&) { throw UserError(std::string(kNotBuiltYet)); }

void Fleet::signal(const AgentID&, const TurnID&, AgentSignal) { throw UserError(std::string(kNotBuiltYet)); }

bool Fleet::hasCapQuestion(const AgentID&, const TurnID&) const { throw UserError(std::string(kNotBuiltYet)); }

// The co_return makes this a coroutine, so awaiting it completes with no wait.
async::awaitable<void> Fleet::watchStall(AgentID, TurnID) { co_return; }

}  // namespace kelvo
