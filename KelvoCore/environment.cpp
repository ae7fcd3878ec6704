#include "KelvoCore/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

extern char** environ;

namespace kelvo {
namespace {

// getpwuid_r, so that a lookup on one thread never clobbers another's.
template <class F>
std::string fromPasswd(F member) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  const char* value = member(*found);
  return value ? value : "";
}

}  // namespace

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    env.insert_or_assign(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

std::string accountHomeFolder() {
  return fromPasswd([](const passwd& p) { return p.pw_dir; });
}

std::string accountShell() {
  return fromPasswd([](const passwd& p) { return p.pw_shell; });
}

}  // namespace kelvo
