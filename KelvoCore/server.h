#pragma once
// A remote machine reached over the user's own ssh, on which agents work in
// one folder. A task sent there starts with "@name". The checks keep names
// and hosts to plain ASCII (a host can never pass for an ssh option: no
// leading "-", no spaces) and folders free of control characters; lengths
// count user-perceived characters, so for names and hosts they are bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KelvoCore/fields.h"

namespace kelvo {

struct Server {
  static constexpr size_t maxName = 32;
  static constexpr size_t maxHost = 253;
  static constexpr size_t maxFolder = 1024;

  std::string name;    // typed after "@"
  std::string host;    // ssh destination, "user@machine" or "machine"
  std::string folder;  // where agents work on the server

  // Named after the host by defaultName.
  static Server forHost(std::string host, std::string folder);

  // "me@Build-Box.example.org" gives "build-box". May be empty or fail
  // validName (non-ASCII letters are kept): callers choose a fallback.
  static std::string defaultName(std::string_view host);

  static bool validName(std::string_view name);
  static bool validHost(std::string_view host);
  static bool validFolder(std::string_view folder);
  bool isValid() const { return validName(name) && validHost(host) && validFolder(folder); }

  // "@box fix it" with a server named "box" gives that server and "fix it".
  // The first server of that name in list order wins; none when the text
  // does not start with "@" or names no server.
  static std::optional<std::pair<Server, std::string>> split(std::string_view text,
                                                             const std::vector<Server>& servers);

  static constexpr auto fields() {
    return std::tuple{field("name", &Server::name), field("host", &Server::host), field("folder", &Server::folder)};
  }
  friend bool operator==(const Server&, const Server&) = default;
};

}  // namespace kelvo
