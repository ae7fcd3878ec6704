/*
 * Recovery is one refreshHarnesses run, finished once harnesses and habits are replaced.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

async::awaitable<void> Fleet::recover() { co_await refreshHarnesses(); }

}  // namespace kelvo
