/*
 * Asking and its three helpers throw UserError with kNotBuiltYet, the helpers directly at the
 * call.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

// The co_return is never reached, but it makes this a coroutine: the error surfaces through the
// awaitable.
async::awaitable<Reply> Fleet::ask(Ask) { throw UserError(std::string(kNotBuiltYet)); co_return ReplyOk{}; }

std::filesystem::path Fleet::newWorkspace(const std::string&) { throw UserError(std::string(kNotBuiltYet)); }

std::string Fleet::folderName(const std::string&) { throw UserError(std::string(kNotBuiltYet)); }

std::string Fleet::prompt(const Ask&) { throw UserError(std::string(kNotBuiltYet)); }

}  // namespace kelvo
