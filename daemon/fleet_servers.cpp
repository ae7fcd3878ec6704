#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

async::awaitable<ServerReport> Fleet::checkServer(Server, bool) { throw UserError(std::string(kNotBuiltYet)); co_return ServerReport{}; }

}  // namespace kelvo
