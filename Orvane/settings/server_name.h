#pragma once
// Names for new servers. A name is what the user types after "@": at most
// Server::maxName (32) bytes of a-z, 0-9 and "-". A taken name gets "-2",
// "-3", ... and the base is cut to leave room for that suffix, so a host
// with a long first label can always be added.
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/server.h"

namespace orvane::settings {

// Server::defaultName of the host ("server" when that is no valid name),
// made unique against the names of `servers`.
std::string uniqueServerName(std::string_view host, const std::vector<kelvo::Server>& servers);

}  // namespace orvane::settings
