/*
 * Prints name and version to stdout with status 0 for --version; any other command line, an empty
 * one included, gets a message on stderr and status 1.
 */
#include "daemon/daemon.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "KelvoCore/brand.h"

namespace kelvo::Daemon {

int main(int argc, char** argv) {
  // Only the first argument is looked at: `kelvod x --version` ends with status 1.
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("%s daemon %s\n", std::string(Brand::name).c_str(), std::string(Brand::version).c_str());
    return 0;
  }
  std::fprintf(stderr, "kelvod: this build cannot run the daemon yet\n");
  return 1;
}

}  // namespace kelvo::Daemon
