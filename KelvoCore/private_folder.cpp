#include "KelvoCore/private_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace kelvo {
namespace fs = std::filesystem;
namespace {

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

}  // namespace

void preparePrivateFolder(const fs::path& folder) {
  makeFolders(folder);
  if (::chmod(folder.c_str(), 0700) != 0) fail("cannot set permissions", folder, errno);
}

}  // namespace kelvo
