#include "KelvoCore/process_tree.h"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

extern char** environ;

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// This process's child, working in `folder`, and that child's own child.
// The child reaps the grandchild once it is killed, then exits.
struct ProcessPair {
  explicit ProcessPair(const fs::path& folder) {
    int pipeFDs[2];
    if (::pipe(pipeFDs) != 0) throw std::runtime_error("pipe");
    child = ::fork();
    if (child == 0) {
      if (::chdir(folder.c_str()) != 0) ::_exit(1);
      pid_t gc = ::fork();
      if (gc == 0) {
        ::pause();
        ::_exit(0);
      }
      (void)!::write(pipeFDs[1], &gc, sizeof gc);
      ::waitpid(gc, nullptr, 0);
      ::_exit(0);
    }
    ::close(pipeFDs[1]);
    if (::read(pipeFDs[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
    ::close(pipeFDs[0]);
  }
  ~ProcessPair() { end(); }
  void end() {
    if (child <= 0) return;
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
    ::waitpid(child, nullptr, 0);
    child = -1;
  }

  pid_t child = -1, grandchild = -1;
};

pid_t spawn(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessTree, AnswersAboutALiveTreeAndNothingOnceItIsGone) {
  TempDir dir;
  ProcessPair pair(dir.path());
  ASSERT_GT(pair.grandchild, 0);
  const pid_t self = ::getpid();

  EXPECT_EQ(ProcessTree::parent(self), ::getppid());
  EXPECT_EQ(ProcessTree::parent(pair.child), self);
  EXPECT_EQ(ProcessTree::parent(pair.grandchild), pair.child);

  EXPECT_EQ(ProcessTree::children(pair.child), std::vector<int32_t>{pair.grandchild});
  EXPECT_TRUE(ProcessTree::hasChildren(pair.child));
  EXPECT_TRUE(ProcessTree::children(pair.grandchild).empty());
  EXPECT_FALSE(ProcessTree::hasChildren(pair.grandchild));

  EXPECT_EQ(ProcessTree::workingDirectory(pair.child), fs::canonical(dir.path()).string());
  EXPECT_EQ(ProcessTree::workingDirectory(self), fs::current_path().string());
  EXPECT_EQ(ProcessTree::command(pair.child), fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(ProcessTree::owner(pair.child), ::geteuid());

  struct Descent {
    int32_t pid;
    std::set<int32_t> anyOf;
    bool descends;
  };
  const std::vector<Descent> descents = {
      {pair.grandchild, {self}, true},          {pair.grandchild, {pair.grandchild}, true},
      {pair.grandchild, {9, self, 12}, true},   {self, {pair.grandchild}, false},
      {pair.child, {pair.grandchild}, false},   {pair.grandchild, {}, false},
      {1, {1}, false},
  };
  for (const auto& d : descents)
    EXPECT_EQ(ProcessTree::descends(d.pid, d.anyOf), d.descends) << d.pid << " of " << d.anyOf.size();

  const pid_t gone = pair.child;
  pair.end();
  EXPECT_EQ(ProcessTree::parent(gone), std::nullopt);
  EXPECT_TRUE(ProcessTree::children(gone).empty());
  EXPECT_EQ(ProcessTree::command(gone), std::nullopt);
  EXPECT_EQ(ProcessTree::workingDirectory(gone), std::nullopt);
  EXPECT_EQ(ProcessTree::owner(gone), std::nullopt);
}

TEST(ProcessTree, ImpossiblePidsGiveNothing) {
  for (int32_t pid : {0, -1, -4242}) {
    EXPECT_EQ(ProcessTree::parent(pid), std::nullopt) << pid;
    EXPECT_TRUE(ProcessTree::children(pid).empty()) << pid;
    EXPECT_EQ(ProcessTree::command(pid), std::nullopt) << pid;
    EXPECT_EQ(ProcessTree::workingDirectory(pid), std::nullopt) << pid;
    EXPECT_EQ(ProcessTree::owner(pid), std::nullopt) << pid;
  }
}

// The command is the executable's file name, also after the file was
// replaced or removed (an update installed while the process runs).
TEST(ProcessTree, CommandIsTheExecutablesNameEvenWhenItWasRemoved) {
  TempDir dir;
  struct Case {
    std::string copyAs;  // empty: run the system's own
    bool removed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", false, "sleep"},
      {"kelvo sleeper", false, "kelvo sleeper"},
      {"kelvo sleeper", true, "kelvo sleeper"},
  };
  for (const auto& c : cases) {
    std::string program = "/bin/sleep";
    if (!c.copyAs.empty()) {
      program = (dir / c.copyAs).string();
      fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    }
    pid_t pid = spawn(program, {"60"});
    ASSERT_GT(pid, 0);
    if (c.removed) fs::remove(program);
    EXPECT_EQ(ProcessTree::command(pid), c.expected) << c.copyAs << (c.removed ? " removed" : "");
    stop(pid);
  }
}

// What tells a process from a later one with the same pid, and its group:
// a name with spaces and parentheses must not shift the fields.
TEST(ProcessTree, StatusArgumentsAndGroupOfAProcessLeadingItsOwnGroup) {
  TempDir dir;
  const std::string program = (dir / "kelvo) (odd name").string();
  // A shell that stops itself stays put whatever its arguments say (a sleep
  // given "two words" would exit at once).
  fs::copy_file("/bin/sh", program);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> args = {program, "-c", "kill -STOP $$", "two words"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attributes);
  // Read only once it has stopped: just after exec its arguments read empty.
  int waitStatus = 0;
  ASSERT_EQ(::waitpid(pid, &waitStatus, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(waitStatus));

  auto status = ProcessTree::status(pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->parent, ::getpid());
  EXPECT_EQ(status->group, pid);
  EXPECT_EQ(status->session, ::getsid(0));
  EXPECT_NE(status->state, 'Z');
  auto self = ProcessTree::status(::getpid());
  ASSERT_TRUE(self);
  EXPECT_GE(status->startTime, self->startTime);
  EXPECT_EQ(ProcessTree::status(pid)->startTime, status->startTime) << "the start time is the process's own";
  EXPECT_EQ(ProcessTree::arguments(pid), args);
  EXPECT_EQ(ProcessTree::groupMembers(pid), std::vector<int32_t>{pid});

  stop(pid);
  EXPECT_EQ(ProcessTree::status(pid), std::nullopt);
  EXPECT_TRUE(ProcessTree::arguments(pid).empty());
  EXPECT_TRUE(ProcessTree::groupMembers(pid).empty());
  EXPECT_EQ(ProcessTree::status(0), std::nullopt);
}

TEST(ProcessTree, OwnerIsTheRealUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  constexpr uint32_t kOther = 65534;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::syscall(SYS_setresuid, kOther, kOther, kOther) != 0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ProcessTree::owner(child), kOther);
  stop(child);
}

// Only the process and its 63 nearest ancestors are tested.
TEST(ProcessTree, DescentLooksAt64ProcessesAtMost) {
  // A chain where every pid's parent is the pid below it, down to 2.
  auto below = [](int32_t pid) -> std::optional<int32_t> {
    if (pid <= 2) return std::nullopt;
    return pid - 1;
  };
  struct Case {
    int32_t pid;
    std::set<int32_t> anyOf;
    bool descends;
  };
  const std::vector<Case> cases = {
      {1000, {1000}, true},      {1000, {1000 - 63}, true}, {1000, {1000 - 64}, false},
      {1000, {1}, false},        {10, {2}, true},           {10, {1}, false},
      {1000, {}, false},         {1, {1}, false},           {0, {0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProcessTree::descends(c.pid, c.anyOf, below), c.descends)
        << c.pid << " from " << (c.anyOf.empty() ? -1 : *c.anyOf.begin());
}

}  // namespace
}  // namespace kelvo
