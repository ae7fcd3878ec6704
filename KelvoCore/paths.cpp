#include "KelvoCore/paths.h"

#include "KelvoCore/brand.h"
#include "KelvoCore/errors.h"
#include "KelvoCore/private_folder.h"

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
