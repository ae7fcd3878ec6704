// The child host and the running-image check against real processes: a
// stand-in `kelvod` (a shell script, or a copy of sleep) in a temporary folder.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "KelvoCore/supervision/code_signature_check.h"
#include "KelvoCore/supervision/process_helper_host.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Notes where its standard streams lead and its arguments beside itself, then
// blocks on a FIFO that nobody writes, so the shell itself (named "kelvod")
// stays the process until signalled.
const char* kStandIn =
    "#!/bin/sh\n"
    "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
    "printf '%s\\n' \"$streams\" > \"$0.streams\"\n"
    "printf '%s\\n' \"$@\" > \"$0.args\"\n"
    "read line <> \"$0.fifo\"\n";

fs::path standIn(const fs::path& folder) {
  fs::create_directories(folder);
  auto path = folder / "kelvod";
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is run; Linux refuses to execute a file that is.
  std::ofstream(path) << kStandIn;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  auto fifo = path.string() + ".fifo";
  mkfifo(fifo.c_str(), 0600);
  fs::permissions(fifo, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  return path;
}

fs::path copyOf(const char* binary, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(binary, to, fs::copy_options::overwrite_existing);
  return to;
}

// Starts argv[0] by path, without a PATH search, as a child of the test itself. The pointers
// borrow the strings of argv, which outlive the call, and the list must end in a null pointer.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

// Reads the one-letter state from /proc, as in "42 (kelvod) S 1". The name may itself contain a
// bracket, so the last one is sought and the letter lies two places after it. Gives '?' once the
// entry is gone, as after reaping.
char state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Waits (bounded) until a condition holds; process start and death are not instant.
template <class F>
bool eventually(F done) {
  // At most 500 tries 10 ms apart, so about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Processes a test started itself, killed and reaped at the end.
struct Started {
  std::vector<pid_t> pids;
  pid_t add(pid_t pid) {
    pids.push_back(pid);
    return pid;
  }
  // Reaped elsewhere: its pid may already name another process.
  void forget(pid_t pid) { std::erase(pids, pid); }
  // Runs before the TempDir declared ahead of it is destroyed. The kill needs no check first: a
  // process already dead but not yet reaped still needs its waitpid.
  ~Started() {
    for (pid_t pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(ProcessHelperHost, StartsKelvodWithItsParentAndNullStreams) {
  testing::TempDir dir;
  auto daemon = standIn(dir / "app");
  ProcessHelperHost host(daemon);
  Started started;
  auto pid = host.spawnChild();
  ASSERT_TRUE(pid);
  started.add(*pid);
  auto args = "--parent\n" + std::to_string(getpid()) + "\n";
  // Waits for the content, not just the file, because the shell creates it before printf fills it.
  // The script writes the streams file earlier, so that one is complete by then.
  ASSERT_TRUE(eventually([&] { return testing::readFile(daemon.string() + ".args") == args; }));
  EXPECT_EQ(testing::readFile(daemon.string() + ".streams"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_TRUE(host.isRunning(*pid));
  EXPECT_EQ(host.spawnChild(), pid);  // still running: the same child
}

TEST(ProcessHelperHost, ADeadChildIsReapedAndReplaced) {
  testing::TempDir dir;
  ProcessHelperHost host(standIn(dir / "app"));
  Started started;
  pid_t first = started.add(host.spawnChild().value_or(-1));
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return state(first) == 'Z'; }));  // signal 0 still reaches a zombie
  // The state goes from Z before this call to no entry after it, so the check is also what
  // collects the dead child.
  EXPECT_FALSE(host.isRunning(first));
  started.forget(first);
  EXPECT_EQ(state(first), '?');  // reaped
  auto second = host.spawnChild();
  ASSERT_TRUE(second);
  started.add(*second);
  EXPECT_NE(*second, first);
}

TEST(ProcessHelperHost, NoChildWithoutAnExecutableKelvod) {
  testing::TempDir dir;
  EXPECT_EQ(ProcessHelperHost(dir / "missing/kelvod").spawnChild(), std::nullopt);
  auto plain = dir.write("app/kelvod", "#!/bin/sh\n");
  // With no execute bit for anyone, even root is refused.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ProcessHelperHost(plain).spawnChild(), std::nullopt);
}

TEST(ProcessHelperHost, TerminatesOnlyOurOwnKelvod) {
  testing::TempDir dir;
  auto daemon = standIn(dir / "app");
  Started started;
  pid_t kelvod = started.add(spawn({daemon.string()}));
  // A live process of the same user, named sleeper, so ownership cannot be what gets it refused.
  pid_t other = started.add(spawn({copyOf("/bin/sleep", dir / "bin/sleeper").string(), "30"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(daemon.string() + ".args"); }));
  ProcessHelperHost host(daemon);

  struct Row {
    const char* what;
    pid_t pid;
  };
  // 999999999 lies above the largest pid Linux hands out, so no process can have it.
  const Row refused[] = {{"no pid", 0}, {"init", 1}, {"ourselves", getpid()}, {"not kelvod", other}, {"gone", 999999999}};
  for (const auto& row : refused) EXPECT_FALSE(host.terminate(row.pid)) << row.what;
  EXPECT_TRUE(host.isRunning(other));

  EXPECT_TRUE(host.terminate(kelvod));
  // The test is the parent and has not waited yet, so the stopped process stays a zombie until
  // Started reaps it.
  ASSERT_TRUE(eventually([&] { return state(kelvod) == 'Z'; }));
  EXPECT_FALSE(host.isRunning(kelvod));  // not our child, but a zombie is not running
}

TEST(ProcessHelperHost, RefusesAnotherUsersKelvod) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv to run as nobody";
  testing::TempDir dir;
  // The other user needs search permission on the way down to the daemon, and below also write
  // permission in its folder, where the script leaves its notes.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  auto daemon = standIn(dir / "app");
  fs::permissions(daemon.parent_path(), fs::perms::owner_all | fs::perms::others_all);
  Started started;
  pid_t pid = started.add(
      spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", daemon.string()}));
  // setpriv replaces itself with the script under the same pid; the notes appear only once that
  // has happened.
  ASSERT_TRUE(eventually([&] { return fs::exists(daemon.string() + ".args"); }));
  EXPECT_FALSE(ProcessHelperHost(daemon).terminate(pid));
  EXPECT_EQ(state(pid), 'S');
}

TEST(CodeSignatureCheck, TheRunningImageMustBeTheBundledKelvod) {
  testing::TempDir dir;
  auto running = copyOf("/bin/sleep", dir / "app/kelvod");
  Started started;
  pid_t pid = started.add(spawn({running.string(), "30"}));
  std::error_code ec;
  // Until exec is done the link still names the test's own binary.
  ASSERT_TRUE(eventually([&] { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == running; }));

  struct Row {
    const char* what;
    fs::path embedded;
    pid_t pid;
    std::optional<bool> matches;
  };
  // false means compared and different; nullopt means nothing could be compared. The identical
  // copy lies at another path and still matches, so the contents decide.
  const Row rows[] = {
      {"the same file", running, pid, true},
      {"an identical copy", copyOf("/bin/sleep", dir / "other/kelvod"), pid, true},
      {"other bytes", copyOf("/bin/true", dir / "true/kelvod"), pid, false},
      {"no bundled file", dir / "missing/kelvod", pid, std::nullopt},
      {"no such process", running, 999999999, std::nullopt},
      {"no pid", running, 0, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(CodeSignatureCheck(row.embedded).matchesEmbedded(row.pid), row.matches) << row.what;
}

// An upgrade replaces the file under a running daemon: the old code is not the
// bundled one, even though the path now names the new file.
TEST(CodeSignatureCheck, AReplacedFileDoesNotVouchForTheOldImage) {
  testing::TempDir dir;
  auto path = copyOf("/bin/sleep", dir / "app/kelvod");
  Started started;
  pid_t pid = started.add(spawn({path.string(), "30"}));
  auto exe = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  ASSERT_TRUE(eventually([&] { return fs::read_symlink(exe, ec) == path; }));
  // Removing first gives the path a new file, while the running process keeps the old one and
  // Linux marks its exe link as deleted.
  fs::remove(path);
  copyOf("/bin/true", path);
  EXPECT_EQ(fs::read_symlink(exe).string(), path.string() + " (deleted)");
  EXPECT_EQ(CodeSignatureCheck(path).matchesEmbedded(pid), false);

  fs::remove(path);
  copyOf("/bin/sleep", path);  // reinstalled with the same bytes
  // The link still leads to the removed file, yet equal bytes count as a match.
  EXPECT_EQ(CodeSignatureCheck(path).matchesEmbedded(pid), true);
}

TEST(CodeSignatureCheck, AZombieHasNoImageToCompare) {
  testing::TempDir dir;
  auto path = copyOf("/bin/sleep", dir / "app/kelvod");
  Started started;
  pid_t pid = started.add(spawn({path.string(), "30"}));
  kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return state(pid) == 'Z'; }));
  // A zombie has released its memory, so its exe link leads nowhere; the answer is unknown rather
  // than false.
  EXPECT_EQ(CodeSignatureCheck(path).matchesEmbedded(pid), std::nullopt);
}

}  // namespace
}  // namespace kelvo
