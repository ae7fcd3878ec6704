/*
 * Both settings requests throw UserError with kNotBuiltYet, so neither returns a Reply or reads
 * its arguments.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

Reply Fleet::settings(const Settings&) { throw UserError(std::string(kNotBuiltYet)); }

Reply Fleet::setAPIKey(Provider, const std::optional<std::string>&) { throw UserError(std::string(kNotBuiltYet)); }

}  // namespace kelvo
