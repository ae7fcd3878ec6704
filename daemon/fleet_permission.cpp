/*
 * A permission request ends in UserError through the awaitable, so no PermissionVerdict comes
 * back.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

async::awaitable<PermissionVerdict> Fleet::permission(PermissionAsk) { throw UserError(std::string(kNotBuiltYet)); co_return PermissionVerdict{}; }

}  // namespace kelvo
