#pragma once
// Every folder the system makes under the user's data and configuration is
// private (0700), parents made on the way included: a missing data root made
// by a screenshot before the daemon ever ran must not come out 0755.
#include <filesystem>

namespace kelvo {

// Creates `folder` and every missing parent with mode 0700, so no folder
// made on the way is wider than the last, and narrows `folder` itself to
// 0700. Existing parents are left as they are. Throws
// std::filesystem::filesystem_error at the first folder that fails.
void preparePrivateFolder(const std::filesystem::path& folder);

}  // namespace kelvo
