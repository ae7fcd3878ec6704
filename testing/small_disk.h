#pragma once
// A small file system of the test's own, to fill up: the test runs again
// inside a private mount namespace made by unshare (which needs root), and
// there mounts a tmpfs of a few hundred KiB over a folder of its temporary
// one. Nothing outside the namespace sees the mount, and it goes with the
// namespace when the test ends.
#include <cstddef>
#include <filesystem>

namespace kelvo::testing::small_disk {

// Whether this process runs inside, where it may mount.
bool inside();
// Whether unshare can make the namespaces here.
bool available();
// Runs the current test again inside a new mount namespace (and, with
// `loopbackOnly`, a network namespace with only loopback), with this
// process's environment, its output going where this one's goes. Returns
// its exit status, -1 when it died of a signal.
int runThisTestInside(bool loopbackOnly);

// Mounts a tmpfs of `bytes` (mode 0700) on `folder`, made when missing;
// throws std::system_error when it cannot.
void mount(const std::filesystem::path& folder, size_t bytes);
// Detaches the tmpfs from `folder`: files still open stay readable.
void unmount(const std::filesystem::path& folder);
// Fills the file system of `folder` with the file `folder`/"filler" until no
// byte more fits. Files already there keep what is left of their last page.
void fill(const std::filesystem::path& folder);

}  // namespace kelvo::testing::small_disk
