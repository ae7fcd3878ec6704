/*
 * Derives a new server's name from its host and numbers it until no listed server has the same
 * one.
 */
#include "Orvane/settings/server_name.h"

#include <algorithm>

namespace orvane::settings {

using kelvo::Server;

std::string uniqueServerName(std::string_view host, const std::vector<Server>& servers) {
  auto taken = [&](const std::string& name) {
    return std::any_of(servers.begin(), servers.end(), [&](const Server& s) { return s.name == name; });
  };
  std::string base = Server::defaultName(host);
  if (!Server::validName(base)) base = "server";
  if (!taken(base)) return base;
  // Names are ASCII (validName), so cutting bytes cuts characters.
  for (size_t n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    // For n = 10 the suffix "-10" takes 3 bytes, so at most 29 of 32 remain for the base.
    std::string name = base.substr(0, Server::maxName - suffix.size()) + suffix;
    if (!taken(name)) return name;
  }
}

}  // namespace orvane::settings
