/*
 * Routing requests all end in a UserError carrying kNotBuiltYet. server and preview are coroutines
 * because of their co_return, so their error surfaces at the co_await, while context throws from
 * the call itself.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

async::awaitable<std::pair<std::optional<Server>, std::optional<std::string>>> Fleet::server(Ask&) { throw UserError(std::string(kNotBuiltYet)); co_return std::pair<std::optional<Server>, std::optional<std::string>>{}; }

RouterContext Fleet::context(const std::optional<Server>&) { throw UserError(std::string(kNotBuiltYet)); }

async::awaitable<RoutePlan> Fleet::preview(Ask) { throw UserError(std::string(kNotBuiltYet)); co_return RoutePlan{}; }

}  // namespace kelvo
