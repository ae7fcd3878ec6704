/*
 * Carries out `--unregister` and turns the result into an exit status. The command line is checked
 * first; then the registration and the data folder are handed to unregisterHelper, which removes
 * the unit and reports to the given streams.
 */
#include "Orvane/shell/unregister_option.h"

#include <cstring>
#include <iostream>

#include "KelvoCore/brand.h"
#include "KelvoCore/environment.h"
#include "KelvoCore/paths.h"
#include "KelvoCore/supervision/systemd_helper_registration.h"

namespace orvane::shell {

std::optional<int> runUnregisterOption(int argc, char** argv) {
  bool asked = false;
  // The option is looked for at any position, so it is also noticed, and refused, behind other
  // arguments.
  for (int i = 1; i < argc; ++i) asked = asked || std::strcmp(argv[i], kUnregisterOption) == 0;
  if (!asked) return std::nullopt;
  // argc counts the program name: 2 is the option alone, and `--unregister --toggle-ask` makes 3.
  if (argc != 2) {
    std::cerr << kelvo::Brand::name << ": " << kUnregisterOption << " takes no other arguments\n";
    return 2;
  }
  kelvo::SystemdHelperRegistration registration({});
  const kelvo::Paths paths = kelvo::Paths::current(kelvo::processEnvironment());
  return unregisterHelper(registration, paths.root, std::cout, std::cerr);
}

int unregisterHelper(kelvo::SystemdHelperRegistration& registration, const std::filesystem::path& dataRoot,
                     std::ostream& out, std::ostream& err) {
  const auto removal = registration.remove();
  const std::string name(kelvo::Brand::name);
  if (!removal.problem.empty()) {
    err << name << ": could not take the helper's login service back: " << removal.problem << "\n";
    return 1;
  }
  // Finding nothing is also success, so the command can be repeated.
  if (removal.found)
    out << "Removed " << registration.unitPath().string() << ": the helper (kelvod) no longer starts at login.\n";
  else
    out << "The helper (kelvod) was not registered to start at login: nothing to remove.\n";
  out << name << "'s data stays in " << dataRoot.string()
      << ", with the agents' work: tasks sent in a new folder are in " << (dataRoot / "workspaces").string() << ".\n";
  return 0;
}

}  // namespace orvane::shell
