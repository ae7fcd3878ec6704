// The daemon's entry: the parent argument and the lock as functions, the
// rest through the real kelvod executable started in a temporary data root
// with a minimal environment and spoken to over its socket.
#include "KelvoDaemon/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "KelvoCore/brand.h"
#include "KelvoCore/daemon_client.h"
#include "agents/spawn.h"
#include "testing/io_thread.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

struct ParentCase {
  std::vector<std::string_view> args;
  std::optional<int32_t> pid;
};

TEST(DaemonParentArgument, OnlyAWholeThirtyTwoBitNumberAfterTheFirstParentFlagCounts) {
  const std::vector<ParentCase> cases{
      {{"kelvod"}, std::nullopt},
      {{"kelvod", "--parent", "4242"}, 4242},
      {{"kelvod", "--verbose", "--parent", "+17", "x"}, 17},
      {{"--parent", "9"}, 9},  // the program name is scanned too
      {{"kelvod", "--parent", "-5"}, -5},
      {{"kelvod", "--parent", "2147483647"}, 2147483647},
      {{"kelvod", "--parent", "-2147483648"}, INT32_MIN},
      {{"kelvod", "--parent"}, std::nullopt},
      {{"kelvod", "--parent", "2147483648"}, std::nullopt},
      {{"kelvod", "--parent", "-2147483649"}, std::nullopt},
      {{"kelvod", "--parent", "99999999999999999999999"}, std::nullopt},
      {{"kelvod", "--parent", "12a"}, std::nullopt},
      {{"kelvod", "--parent", ""}, std::nullopt},
      {{"kelvod", "--parent", "+"}, std::nullopt},
      {{"kelvod", "--parent", "-"}, std::nullopt},
      {{"kelvod", "--parent", "+-3"}, std::nullopt},
      {{"kelvod", "--parent", " 3"}, std::nullopt},
      {{"kelvod", "--parent", "0x10"}, std::nullopt},
      {{"kelvod", "--parent", "app", "--parent", "5"}, std::nullopt},  // the first flag ends the scan
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(Daemon::parentArgument(c.args), c.pid) << line;
  }
}

TEST(DaemonLock, ASecondHolderIsTurnedAwayAndTheFileIsPrivate) {
  testing::TempDir dir;
  const fs::path file = dir / "kelvod.lock";
  const int fd = Daemon::lockSingleInstance(file);
  EXPECT_THROW(Daemon::lockSingleInstance(file), Daemon::AlreadyRunning);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
  const int again = Daemon::lockSingleInstance(file);
  ::close(again);

  fs::create_directories(dir / "folder.lock");
  EXPECT_THROW(Daemon::lockSingleInstance(dir / "folder.lock"), Daemon::AlreadyRunning);
}

// The real executable, run the way the application and systemd run it.
class KelvodTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "data"; }

  Environment environment() const {
    return {{"KELVO_HOME", root().string()}, {"HOME", (dir_ / "home").string()}, {"PATH", "/usr/bin:/bin"}};
  }

  Spawn::Command command(std::vector<std::string> args) const {
    return Spawn::Command{KELVOD_EXECUTABLE, std::move(args), environment(), dir_.path().string(), std::nullopt};
  }

  // Runs kelvod to its end.
  Spawn::Captured capture(std::vector<std::string> args) {
    return io_.run(Spawn::capture(command(std::move(args)), std::chrono::seconds(60)));
  }

  struct Running {
    std::shared_ptr<Spawn> process;
    std::future<int> exit;  // once the output is read to its end
  };

  Running start(std::vector<std::string> args) {
    Running r;
    r.process = io_.call([&] { return Spawn::start(io_.executor(), command(std::move(args))); });
    r.exit = io_.start(drain(r.process));
    return r;
  }

  // The daemon's output is only logged; read it so it never blocks.
  async::awaitable<int> drain(std::shared_ptr<Spawn> p) {
    std::string out, err;
    co_return co_await p->finish(readBoth(*p, out, err), async::systemClock(), std::chrono::seconds(2));
  }
  static async::awaitable<void> readBoth(Spawn& p, std::string& out, std::string& err) {
    co_await Spawn::readAll(p.stdoutPipe(), out);
    co_await Spawn::readAll(p.stderrPipe(), err);
  }

  // The daemon's start-up runs the login shell and replays the journal
  // before the socket opens: wait for it, as the application's connect loop does.
  std::unique_ptr<DaemonClient> connect(Running& daemon) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (daemon.exit.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        ADD_FAILURE() << "kelvod exited with " << daemon.exit.get();
        return nullptr;
      }
      try {
        return std::make_unique<DaemonClient>(io_.executor(), (root() / "kelvod.sock").string());
      } catch (const SocketError&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ADD_FAILURE() << "kelvod never opened its socket";
    return nullptr;
  }

  Reply request(DaemonClient& client, Request r) { return io_.run(client.request(r)); }

  int stop(Running& daemon, int sig) {
    ::kill(daemon.process->pid(), sig);
    return daemon.exit.get();
  }

  testing::TempDir dir_;
  testing::IoThread io_;
};

TEST_F(KelvodTest, VersionPrintsOneLineAndTouchesNothing) {
  auto run = capture({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.stdout, std::string(Brand::name) + " daemon " + std::string(Brand::version) + "\n");
  EXPECT_EQ(run.stderr, "");
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(KelvodTest, AnswersOverItsSocket) {
  auto daemon = start({});
  auto client = connect(daemon);
  ASSERT_TRUE(client);
  auto hello = expectReply<ReplyHello>(request(*client, RequestHello{"test", std::string(Brand::version)}));
  EXPECT_EQ(hello._0.pid, daemon.process->pid());
  EXPECT_EQ(hello._0.version, Brand::version);
  EXPECT_EQ(fs::canonical(hello._0.executable), fs::canonical(KELVOD_EXECUTABLE));
  EXPECT_EQ(expectReply<ReplySnapshot>(request(*client, RequestSnapshot{}))._0.seq, 0);
  EXPECT_EQ(expectReply<ReplySnapshot>(request(*client, RequestSubscribe{}))._0.seq, 0);
  client.reset();
  EXPECT_EQ(stop(daemon, SIGTERM), 128 + SIGTERM);
}

TEST_F(KelvodTest, OneInstancePerDataRootAndTheSignalEndsIt) {
  auto daemon = start({});
  ASSERT_TRUE(connect(daemon));
  struct stat st {};
  ASSERT_EQ(::stat((root() / "kelvod.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = capture({});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.stdout, "");
  EXPECT_EQ(second.stderr, "");
  EXPECT_TRUE(connect(daemon)) << "the first instance still serves";
  EXPECT_EQ(stop(daemon, SIGTERM), 128 + SIGTERM);
}

TEST_F(KelvodTest, ChildModeEndsWithTheParent) {
  auto parent = io_.call([&] { return Spawn::start(io_.executor(), {"/bin/sleep", {"600"}, {}, std::nullopt, std::nullopt}); });
  auto daemon = start({"--parent", std::to_string(parent->pid())});
  ASSERT_TRUE(connect(daemon));
  parent->signal(SIGKILL);
  io_.run(parent->wait());
  EXPECT_EQ(daemon.exit.get(), 0);
}

TEST_F(KelvodTest, AParentAlreadyGoneEndsTheDaemonBeforeItStarts) {
  auto gone = io_.call([&] { return Spawn::start(io_.executor(), {"/bin/true", {}, {}, std::nullopt, std::nullopt}); });
  const pid_t pid = gone->pid();
  io_.run(gone->wait());
  auto run = capture({"--parent", std::to_string(pid)});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.stderr, "");
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(KelvodTest, AnUnparsableParentLeavesTheDaemonRunning) {
  auto daemon = start({"--parent", "not-a-pid"});
  ASSERT_TRUE(connect(daemon));
  EXPECT_EQ(stop(daemon, SIGINT), 128 + SIGINT);
}

TEST_F(KelvodTest, AStartUpFailureIsOneLineAndStatusOne) {
  fs::create_directories(dir_.path());
  std::ofstream(dir_ / "file") << "not a folder";
  Environment env = environment();
  env["KELVO_HOME"] = (dir_ / "file/data").string();
  auto cmd = command({});
  cmd.environment = env;
  auto run = io_.run(Spawn::capture(cmd, std::chrono::seconds(60)));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.stderr.starts_with("kelvod: ")) << run.stderr;
  EXPECT_EQ(std::count(run.stderr.begin(), run.stderr.end(), '\n'), 1) << run.stderr;
}

TEST_F(KelvodTest, ALockFileThatCannotBeOpenedIsAQuietExit) {
  fs::create_directories(root() / "kelvod.lock");
  auto run = capture({});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.stderr, "");
}

}  // namespace
}  // namespace kelvo
