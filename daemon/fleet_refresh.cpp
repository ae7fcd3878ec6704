#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

async::awaitable<void> Fleet::refreshHarnesses() { co_return; }

async::awaitable<Reply> Fleet::doctor() { throw UserError(std::string(kNotBuiltYet)); co_return ReplyOk{}; }

async::awaitable<Reply> Fleet::sessions() { throw UserError(std::string(kNotBuiltYet)); co_return ReplyOk{}; }

}  // namespace kelvo
