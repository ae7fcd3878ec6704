/*
 * Asking for the week throws UserError with kNotBuiltYet instead of returning a WeekReport.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

WeekReport Fleet::week(double) const { throw UserError(std::string(kNotBuiltYet)); }

}  // namespace kelvo
