#include "testing/small_disk.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kelvo::testing::small_disk {
namespace {

constexpr const char* kInside = "KELVO_SMALL_DISK_INSIDE";
constexpr const char* kInsideSet = "KELVO_SMALL_DISK_INSIDE=1";
constexpr const char* kUnshare = "/usr/bin/unshare";

int spawnAndWait(const std::vector<std::string>& argv, char** envp, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool inside() { return std::getenv(kInside) != nullptr; }

bool available() {
  static const bool available = [] {
    if (::geteuid() != 0 || ::access(kUnshare, X_OK) != 0) return false;
    return spawnAndWait({kUnshare, "-m", "-n", "--", "/bin/true"}, environ, true) == 0;
  }();
  return available;
}

int runThisTestInside(bool loopbackOnly) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> argv = {kUnshare, "-m"};
  if (loopbackOnly) argv.push_back("-n");
  argv.insert(argv.end(), {"--", std::filesystem::read_symlink("/proc/self/exe").string(),
                           std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back(kInsideSet);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  return spawnAndWait(argv, envp.data(), false);
}

void mount(const std::filesystem::path& folder, size_t bytes) {
  std::filesystem::create_directories(folder);
  // Nothing mounted here may reach the namespace it came from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make the mounts private");
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot mount a tmpfs on " + folder.string());
}

void unmount(const std::filesystem::path& folder) { ::umount2(folder.c_str(), MNT_DETACH); }

void fill(const std::filesystem::path& folder) {
  const auto file = folder / "filler";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot make " + file.string());
  // Halving the block when it no longer fits takes the last byte too.
  const std::string block(64 * 1024, 'x');
  for (size_t size = block.size(); size > 0;) {
    const ssize_t n = ::write(fd, block.data(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) size /= 2;
  }
  ::close(fd);
}

}  // namespace kelvo::testing::small_disk
