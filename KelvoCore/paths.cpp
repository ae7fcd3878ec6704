#include "KelvoCore/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "KelvoCore/brand.h"
#include "KelvoCore/errors.h"

namespace kelvo {
namespace fs = std::filesystem;
namespace {

const std::string* find(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

fs::path absoluteFolder(const std::string& path) {
  return path.empty() ? fs::current_path() : fs::absolute(path);
}

// The XDG base-directory rules: an unset, empty or relative value is ignored.
fs::path dataHome(const Environment& env, const fs::path& home) {
  const std::string* xdg = find(env, "XDG_DATA_HOME");
  if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return *xdg;
  return home / ".local/share";
}

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// mkdir with mode 0700 for every missing component, so no parent we create
// is wider than the folder itself.
void makeFolders(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail("cannot create folder", folder, ENOTDIR);
    return;
  }
  if (folder.has_relative_path() && folder.parent_path() != folder) makeFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create folder", folder, errno);
}

void preparePrivateFolder(const fs::path& folder) {
  makeFolders(folder);
  if (::chmod(folder.c_str(), 0700) != 0) fail("cannot set permissions", folder, errno);
}

}  // namespace

Paths Paths::current(const Environment& environment) {
  Paths p;
  const std::string* home = find(environment, "HOME");
  p.home = absoluteFolder(home ? *home : accountHomeFolder());
  const std::string* kelvoHome = find(environment, "KELVO_HOME");
  p.root = kelvoHome && !kelvoHome->empty() ? absoluteFolder(*kelvoHome)
                                           : dataHome(environment, p.home) / std::string(Brand::name);
  return p;
}

void Paths::prepare() const {
  for (const fs::path& folder : {root, launch(), logs(), workspaces(), attachments()})
    preparePrivateFolder(folder);
}

void requireSocketPathFits(const fs::path& socket) {
  if (socket.native().size() > kSocketPathLimit)
    throw UserError("socket path too long: " + socket.string());
}

}  // namespace kelvo
