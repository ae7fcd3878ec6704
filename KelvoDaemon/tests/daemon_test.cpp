// The daemon's entry: the parent argument and the lock as functions, the
// rest through the real kelvod executable started in a temporary data root
// with a minimal environment and spoken to over its socket.
#include "KelvoDaemon/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "KelvoCore/brand.h"
#include "KelvoCore/daemon_client.h"
#include "KelvoCore/event.h"
#include "KelvoCore/heap_reserve.h"
#include "KelvoCore/json.h"
#include "KelvoCore/process_tree.h"
#include "agents/spawn.h"
#include "testing/io_thread.h"
#include "testing/records.h"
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

struct CommandLineCase {
  std::vector<std::string_view> args;
  Daemon::Invocation invocation;
  std::string offending = {};
};

TEST(DaemonCommandLine, AnythingButTheKnownArgumentsIsAMistakeNotADaemon) {
  using enum Daemon::Invocation;
  const std::vector<CommandLineCase> cases{
      {{"kelvod"}, Daemon},
      {{"kelvod", "--parent", "4242"}, Daemon},
      {{"kelvod", "--parent"}, Daemon},                  // no watch, but a daemon
      {{"kelvod", "--parent", "not-a-pid"}, Daemon},     // likewise
      {{"kelvod", "--parent", "--help"}, Daemon},        // the value, whatever it looks like
      {{"kelvod", "--parent", "1", "--parent", "2"}, Daemon},
      {{"kelvod", "mcp-approve"}, Approve},
      {{"kelvod", "mcp-approve", "--anything"}, Approve},  // its own arguments
      {{"kelvod", "--version"}, Version},
      {{"kelvod", "--version", "--bogus"}, Version},
      {{"kelvod", "--help"}, Help},
      {{"kelvod", "-h"}, Help},
      {{"kelvod", "--parent", "7", "--help"}, Help},
      {{"kelvod", "--bogus", "--help"}, Help},
      {{"kelvod", "--bogus"}, Mistake, "--bogus"},
      {{"kelvod", "--verbose", "--parent", "1"}, Mistake, "--verbose"},
      {{"kelvod", "--parent", "1", "-x", "-y"}, Mistake, "-x"},
      {{"kelvod", "status"}, Mistake, "status"},
      {{"kelvod", "--Version"}, Mistake, "--Version"},
      {{"kelvod", "--parent=5"}, Mistake, "--parent=5"},
      {{"kelvod", "--parent", "1", "mcp-approve"}, Mistake, "mcp-approve"},  // first argument only
      {{"kelvod", "-"}, Mistake, "-"},
      {{"kelvod", ""}, Mistake, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto a : c.args) line += "'" + std::string(a) + "' ";
    const auto got = Daemon::readCommandLine(c.args);
    EXPECT_EQ(got.invocation, c.invocation) << line;
    EXPECT_EQ(got.offending, c.offending) << line;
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
    Environment env{{"KELVO_HOME", root().string()}, {"HOME", (dir_ / "home").string()}, {"PATH", "/usr/bin:/bin"}};
    if (dumpable_) env["KELVOD_DUMPABLE"] = "1";
    for (const auto& [name, value] : extra_) env[name] = value;
    return env;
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
    auto awaited = co_await p->finish(readBoth(*p, out, err), async::systemClock(), std::chrono::seconds(2));
    co_return awaited;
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
  // Tests that look into the daemon's memory or descriptors open it, as a
  // developer would: a process of the user could not otherwise.
  bool dumpable_ = false;
  Environment extra_;  // added to the daemon's environment
};

TEST_F(KelvodTest, VersionPrintsOneLineAndTouchesNothing) {
  auto run = capture({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.stdout, std::string(Brand::name) + " daemon " + std::string(Brand::version) + "\n");
  EXPECT_EQ(run.stderr, "");
  EXPECT_FALSE(fs::exists(root()));
}

// Neither asking for the usage nor a mistaken option may start a daemon in
// the default data root.
TEST_F(KelvodTest, HelpAndAMistakenOptionPrintTheUsageAndStartNothing) {
  auto help = capture({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.stdout, Daemon::usage());
  EXPECT_EQ(help.stderr, "");

  auto wrong = capture({"--frobnicate"});
  EXPECT_EQ(wrong.exitCode, 2);
  EXPECT_EQ(wrong.stdout, "");
  EXPECT_EQ(wrong.stderr, "kelvod: unknown argument '--frobnicate'\n" + Daemon::usage());
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_FALSE(fs::exists(dir_ / "home"));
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

size_t anonHugeKB(const std::string& smapsFile) {
  std::ifstream smaps(smapsFile);
  size_t kb = 0;
  for (std::string line; std::getline(smaps, line);)
    if (line.starts_with("AnonHugePages:")) kb += std::stoul(line.substr(14));
  return kb;
}

// How much of 8 MB asked for on huge pages this process gets right now: a
// busy, fragmented machine may have none free to give anyone.
size_t hugeKBTheHostGives() {
  constexpr size_t kHuge = 2u << 20, kAsk = 8u << 20;
  void* raw = ::mmap(nullptr, kAsk + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return 0;
  auto* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1));
  const size_t before = anonHugeKB("/proc/self/smaps_rollup");
  ::madvise(aligned, kAsk, MADV_HUGEPAGE);
  for (size_t at = 0; at < kAsk; at += 4096) aligned[at] = 1;
  const size_t after = anonHugeKB("/proc/self/smaps_rollup");
  ::munmap(raw, kAsk + kHuge);
  return after > before ? after - before : 0;
}

// The state a big journal replays into is faulted in ahead, on huge pages,
// while the journal is read.
TEST_F(KelvodTest, ABigJournalIsReplayedOntoHugePages) {
  const auto setting = [](const char* name) {
    std::ifstream in(std::string("/sys/kernel/mm/transparent_hugepage/") + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Without compaction on demand, a fragmented machine may have no huge page to give.
  const std::string enabled = setting("enabled"), defrag = setting("defrag");
  if (!HeapReserve::supported() || enabled.empty() || enabled.find("[never]") != std::string::npos ||
      defrag.find("[never]") != std::string::npos)
    GTEST_SKIP() << "no reserving or no transparent huge pages on demand here";
  constexpr int64_t kAgents = 4000;  // 12 MB of titles
  fs::create_directories(root());
  {
    std::ofstream journal(root() / "journal.jsonl");
    for (int64_t i = 1; i <= kAgents; ++i) {
      const AgentID id("agent-" + std::to_string(i));
      Agent agent(id, std::string(3000, 'a' + static_cast<char>(i % 26)), testing::mixedCandidate(static_cast<size_t>(i)),
                  "/home/me/src", OriginKelvo{}, 1.7e9);
      journal << json::encode(Envelope{i, 1.7e9 + static_cast<double>(i), EventAgentCreated{std::move(agent)}}) << '\n';
    }
  }
  ASSERT_GE(fs::file_size(root() / "journal.jsonl"), HeapReserve::kWorthIt);

  dumpable_ = true;
  // The faulting threads race the replay: on a busy machine the replay may
  // get to its pages first, and what it faults itself depends on what the
  // kernel has free then. One start of three must show it.
  size_t hugeKB = 0;
  for (int attempt = 0; attempt < 3 && hugeKB < 4096; ++attempt) {
    auto daemon = start({});
    auto client = connect(daemon);
    ASSERT_TRUE(client);
    EXPECT_EQ(expectReply<ReplySnapshot>(request(*client, RequestSnapshot{}))._0.agents.size(),
              static_cast<size_t>(kAgents));
    hugeKB = anonHugeKB("/proc/" + std::to_string(daemon.process->pid()) + "/smaps");
    client.reset();
    EXPECT_EQ(stop(daemon, SIGTERM), 128 + SIGTERM);
  }
  if (hugeKB < 4096 && hugeKBTheHostGives() < 4096)
    GTEST_SKIP() << "the daemon got " << hugeKB << " kB of huge pages, and the machine has too few free to tell";
  EXPECT_GE(hugeKB, 4096u) << "the replayed state is not on huge pages";
}

// The daemon starts itself once more, as the same process, with glibc's
// malloc on huge pages, unless the user chose that tunable already. The
// environment a process was started with shows what it was started with.
// Either way, and as the app's child too, ps, top and pgrep know it as kelvod.
TEST_F(KelvodTest, ItStartsItselfOnceMoreForAHugePageHeapUnlessTheUserChose) {
  if (!glibcHeap()) GTEST_SKIP() << "built on a sanitizer's heap: nothing to tune";
  dumpable_ = true;
  const struct {
    const char* given;
    bool again;
    std::vector<std::string> args;
  } rows[] = {{nullptr, true, {}},
              {nullptr, true, {"--parent", std::to_string(::getpid())}},
              {"glibc.malloc.hugetlb=0", false, {}}};
  for (const auto& row : rows) {
    extra_.clear();
    if (row.given) extra_["GLIBC_TUNABLES"] = row.given;
    auto daemon = start(row.args);
    ASSERT_TRUE(connect(daemon)) << (row.given ? row.given : "none given");
    const std::string proc = "/proc/" + std::to_string(daemon.process->pid());
    std::ifstream file(proc + "/environ", std::ios::binary);
    const std::string started((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(started.find(std::string("KELVO_HUGE_HEAP=1\0", 18)) != std::string::npos, row.again);
    EXPECT_EQ(started.find(std::string("GLIBC_TUNABLES=glibc.malloc.hugetlb=1\0", 38)) != std::string::npos, row.again);
    std::ifstream comm(proc + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "kelvod") << (row.args.empty() ? "on its own" : "with --parent");
    EXPECT_EQ(stop(daemon, SIGTERM), 128 + SIGTERM);
  }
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

// Quiet for a launcher (status 0, no "kelvod: " line), but the log says why;
// without a journal here, the log is standard error.
TEST_F(KelvodTest, ALockFileThatCannotBeOpenedIsAQuietExitThatLogsWhy) {
  fs::create_directories(root() / "kelvod.lock");
  auto run = capture({});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.stderr.find("kelvod: "), std::string::npos) << run.stderr;
  EXPECT_NE(run.stderr.find("cannot open the lock file"), std::string::npos) << run.stderr;
  EXPECT_NE(run.stderr.find("Is a directory"), std::string::npos) << run.stderr;
}

// The daemon holds API keys: neither a crash dump nor another process of the
// user may read its memory, unless a developer opens it. What the app's
// supervision reads (status) stays readable. Root reads every process, so
// there the daemon and the reader run as nobody.
TEST_F(KelvodTest, ItsMemoryIsClosedToTheUsersOtherProcessesUnlessOpened) {
  const bool root = ::getuid() == 0;
  const uid_t user = root ? 65534 : ::getuid();
  std::vector<std::string> as;
  if (root) {
    as = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ASSERT_EQ(::chown(dir_.path().c_str(), user, user), 0);
  }
  auto asUser = [&](std::vector<std::string> argv, Environment env) {
    argv.insert(argv.begin(), as.begin(), as.end());
    const std::string program = argv.front();
    return Spawn::Command{program, {argv.begin() + 1, argv.end()}, std::move(env), dir_.path().string(), std::nullopt};
  };
  struct Row {
    bool opened;
    uid_t owner;  // of the daemon's /proc files
  };
  for (const Row& row : {Row{false, 0}, Row{true, user}}) {
    dumpable_ = row.opened;
    Environment env = environment();
    env["KELVO_HOME"] = (dir_ / (row.opened ? "opened" : "closed")).string();
    Running daemon;
    daemon.process = io_.call([&] { return Spawn::start(io_.executor(), asUser({KELVOD_EXECUTABLE}, env)); });
    daemon.exit = io_.start(drain(daemon.process));
    const fs::path socket = fs::path(env["KELVO_HOME"]) / "kelvod.sock";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(socket)) << "kelvod never opened its socket";

    const std::string proc = "/proc/" + std::to_string(daemon.process->pid());
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, row.owner) << "opened " << row.opened;
    auto read = [&](const std::string& file) {
      return io_.run(Spawn::capture(asUser({"/bin/cat", proc + "/" + file}, {}), std::chrono::seconds(30))).exitCode;
    };
    EXPECT_EQ(read("environ") == 0, row.opened) << "opened " << row.opened;
    EXPECT_EQ(read("status"), 0) << "opened " << row.opened;
    EXPECT_EQ(stop(daemon, SIGTERM), 128 + SIGTERM);
  }
}

// The hello identity names the file the app can start again, also once the
// running binary was replaced or removed by an update.
TEST_F(KelvodTest, TheHelloIdentityOfARemovedBinaryIsItsPath) {
  const fs::path copy = dir_ / "bin" / "kelvod";
  fs::create_directories(copy.parent_path());
  fs::copy_file(KELVOD_EXECUTABLE, copy);
  Running daemon;
  daemon.process = io_.call([&] {
    auto cmd = command({});
    cmd.executable = copy.string();
    return Spawn::start(io_.executor(), cmd);
  });
  daemon.exit = io_.start(drain(daemon.process));
  auto client = connect(daemon);
  ASSERT_TRUE(client);
  fs::remove(copy);
  auto hello = expectReply<ReplyHello>(request(*client, RequestHello{"test", std::string(Brand::version)}));
  EXPECT_EQ(hello._0.executable, copy.lexically_normal().string());
  client.reset();
  EXPECT_EQ(stop(daemon, SIGTERM), 128 + SIGTERM);
}

// A listening socket that fails for good (here: shut down from outside
// through a copy of its descriptor) must not leave a daemon that holds the
// lock and serves nothing: it ends, with status 1, so it can be started again.
TEST_F(KelvodTest, ASocketThatStopsAcceptingEndsTheDaemon) {
  dumpable_ = true;
  auto daemon = start({});
  ASSERT_TRUE(connect(daemon));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, daemon.process->pid(), 0));
  if (pidfd < 0) GTEST_SKIP() << "no pidfds here";
  int listening = -1;
  for (int fd = 3; fd < 256 && listening < 0; ++fd) {
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (copy < 0) continue;
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting)
      listening = copy;
    else
      ::close(copy);
  }
  ::close(pidfd);
  if (listening < 0) GTEST_SKIP() << "cannot reach the daemon's descriptors (pidfd_getfd)";
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
  ::close(listening);
  EXPECT_EQ(daemon.exit.get(), 1);
  // The lock went with it: a new daemon serves.
  auto next = start({});
  EXPECT_TRUE(connect(next));
  EXPECT_EQ(stop(next, SIGTERM), 128 + SIGTERM);
}

// A turn through the real daemon with a stand-in `claude`: signed in for
// detection; as a turn it notes its pid, then a background job (which
// ignores SIGINT, as any background job of sh) sleeps and writes a file.
class KelvodTurnTest : public KelvodTest {
 protected:
  void SetUp() override {
    const fs::path bin = dir_ / "home" / ".local" / "bin";
    fs::create_directories(bin);
    fs::create_directories(work());
    std::ofstream(bin / "claude") << "#!/bin/sh\n"
                                     "case \"$1\" in\n"
                                     "  --version) echo '2.1.0 (Claude Code)'; exit 0 ;;\n"
                                     "  auth) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"subscriptionType\":\"pro\"}';"
                                     " exit 0 ;;\n"
                                     "esac\n" +
                                     extraJob() +
                                     "(sleep 20; echo late > '" + mark().string() + "') &\n"
                                     "echo $$ > '" + (dir_ / "started.new").string() + "'\n"
                                     "mv '" + (dir_ / "started.new").string() + "' '" + started().string() + "'\n"
                                     "wait\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
  }

  // More shell for the tool to run in the background at its start.
  virtual std::string extraJob() const { return {}; }

  fs::path work() const { return dir_ / "work"; }
  fs::path mark() const { return dir_ / "late-write"; }
  fs::path started() const { return dir_ / "started"; }

  // Asks for a task and returns the pid of the tool, the leader of its group.
  pid_t startTurn(DaemonClient& client) {
    auto reply = request(client, RequestAsk{Ask{"fix the failing test", work().string(), {}, {}, AskSource::text, {}}});
    if (auto* error = std::get_if<ReplyError>(&reply)) ADD_FAILURE() << error->message;
    EXPECT_TRUE(std::holds_alternative<ReplyAsked>(reply)) << reply.index();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(started()) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid_t pid = 0;
    std::ifstream(started()) >> pid;
    return pid;
  }

  // Every process of the group is gone (within a moment: a SIGKILL takes effect
  // asynchronously).
  static bool groupGone(pid_t group) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (ProcessTree::groupMembers(group).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void TearDown() override {
    if (tool_ > 0)
      for (int32_t pid : ProcessTree::groupMembers(tool_)) ::kill(pid, SIGKILL);
  }

  pid_t tool_ = 0;
};

TEST_F(KelvodTurnTest, AGroupLeftByAKilledDaemonIsStoppedWhenTheNextStarts) {
  auto daemon = start({});
  auto client = connect(daemon);
  ASSERT_TRUE(client);
  tool_ = startTurn(*client);
  ASSERT_GT(tool_, 0);
  client.reset();
  EXPECT_EQ(stop(daemon, SIGKILL), 128 + SIGKILL);
  ASSERT_FALSE(ProcessTree::groupMembers(tool_).empty()) << "the tool outlived its daemon until the next start";

  auto next = start({});
  auto again = connect(next);
  ASSERT_TRUE(again);
  EXPECT_TRUE(groupGone(tool_)) << "processes of the old turn are left";
  EXPECT_FALSE(fs::exists(mark()));
  EXPECT_TRUE(fs::is_empty(root() / "groups")) << "the notes of a settled start are gone";
  again.reset();
  EXPECT_EQ(stop(next, SIGTERM), 128 + SIGTERM);
}

TEST_F(KelvodTurnTest, TerminationStopsEveryAgentGroup) {
  auto daemon = start({});
  auto client = connect(daemon);
  ASSERT_TRUE(client);
  tool_ = startTurn(*client);
  ASSERT_GT(tool_, 0);
  client.reset();
  EXPECT_EQ(stop(daemon, SIGTERM), 128 + SIGTERM);
  EXPECT_TRUE(groupGone(tool_));
  EXPECT_FALSE(fs::exists(mark()));
}

TEST_F(KelvodTurnTest, TheParentsExitStopsEveryAgentGroup) {
  auto parent = io_.call([&] { return Spawn::start(io_.executor(), {"/bin/sleep", {"600"}, {}, std::nullopt, std::nullopt}); });
  auto daemon = start({"--parent", std::to_string(parent->pid())});
  auto client = connect(daemon);
  ASSERT_TRUE(client);
  tool_ = startTurn(*client);
  ASSERT_GT(tool_, 0);
  client.reset();
  parent->signal(SIGKILL);
  io_.run(parent->wait());
  EXPECT_EQ(daemon.exit.get(), 0);
  EXPECT_TRUE(groupGone(tool_));
  EXPECT_FALSE(fs::exists(mark()));
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// A child of the tool that calls setsid and loses its parent (the subshell
// that started it ends at once) is in no turn's tree, group or session. The
// daemon adopts it, so it still counts as an agent process: its snapshot
// request is refused. It also ends with the daemon.
class KelvodEscapeTest : public KelvodTurnTest {
 protected:
  std::string extraJob() const override {
    const std::string program =
        "import os, socket, time\n"
        "time.sleep(0.5)\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.connect('" + (root() / "kelvod.sock").string() + "')\n"
        "s.sendall(b'{\"id\":1,\"request\":{\"snapshot\":{}}}\\n')\n"
        "reply = s.makefile().readline()\n"
        "out = '" + answer().string() + "'\n"
        "open(out + '.new', 'w').write('%d %d %d\\n%s' % (os.getpid(), os.getppid(), os.getsid(0), reply))\n"
        "os.rename(out + '.new', out)\n"
        "time.sleep(600)\n";
    dir_.write("escape.py", program);
    return "(setsid /usr/bin/python3 '" + (dir_ / "escape.py").string() + "' < /dev/null > /dev/null 2>&1 &)\n";
  }
  fs::path answer() const { return dir_ / "escape-answer"; }
};

TEST_F(KelvodEscapeTest, AnOrphanedChildThatLeftTheTurnsSessionIsStillAnAgent) {
  auto daemon = start({});
  auto client = connect(daemon);
  ASSERT_TRUE(client);
  tool_ = startTurn(*client);
  ASSERT_GT(tool_, 0);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(answer()) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(answer());
  pid_t escaped = 0, parent = 0, session = 0;
  std::string reply;
  in >> escaped >> parent >> session;
  std::getline(in >> std::ws, reply);
  ASSERT_GT(escaped, 0) << "the escaped child never answered";
  EXPECT_EQ(session, escaped) << "it left the turn's session";
  EXPECT_EQ(parent, daemon.process->pid()) << "adopted by the daemon";
  EXPECT_NE(reply.find("A running agent cannot send this to"), std::string::npos) << reply;

  client.reset();
  EXPECT_EQ(stop(daemon, SIGTERM), 128 + SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ProcessTree::status(escaped) && ProcessTree::status(escaped)->state != 'Z' &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto left = ProcessTree::status(escaped);
  EXPECT_TRUE(!left || left->state == 'Z') << "the adopted orphan outlived its daemon";
  if (left && left->state != 'Z') ::kill(escaped, SIGKILL);
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// The tool runs a command in a session of its own, as Claude Code does, and
// is frozen (or ends at its interrupt and leaves the command to the daemon)
// when kelvod ends: the command must end before kelvod does, and a program
// the user started outside any turn must not.
struct DaemonEnding {
  const char* name;
  int signal;   // 0: the parent goes
  bool frozen;  // the tool stopped, standing in for one that does not finish in the grace
  int status;
};
void PrintTo(const DaemonEnding& ending, std::ostream* out) { *out << ending.name; }

class KelvodStopTest : public KelvodTurnTest, public ::testing::WithParamInterface<DaemonEnding> {
 protected:
  std::string extraJob() const override {
    const std::string file = command().string();
    return "setsid sh -c 'echo $$ > \"" + file + ".new\"; mv \"" + file + ".new\" \"" + file +
           "\"; sleep 20; echo late > \"" + late().string() + "\"' &\n";
  }
  fs::path command() const { return dir_ / "command"; }
  fs::path late() const { return dir_ / "own-session-late"; }

  std::shared_ptr<Spawn> sleeper() {
    return io_.call([&] {
      return Spawn::start(io_.executor(), {"/bin/sleep", {"600"}, {}, std::nullopt, std::nullopt});
    });
  }
  void end(const std::shared_ptr<Spawn>& process) {
    process->signal(SIGKILL);
    io_.run(process->wait());
  }

  void TearDown() override {
    KelvodTurnTest::TearDown();
    if (command_ > 0) ::kill(command_, SIGKILL);
  }

  pid_t command_ = 0;
};

TEST_P(KelvodStopTest, EveryProcessOfATurnEndsWithTheDaemonAndNothingElse) {
  const DaemonEnding ending = GetParam();
  auto parent = sleeper();
  auto daemon = start(ending.signal ? std::vector<std::string>{}
                                    : std::vector<std::string>{"--parent", std::to_string(parent->pid())});
  auto client = connect(daemon);
  ASSERT_TRUE(client);
  tool_ = startTurn(*client);
  ASSERT_GT(tool_, 0);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(command()) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream(command()) >> command_;
  ASSERT_GT(command_, 0) << "the command never ran";
  const auto session = ProcessTree::status(command_);
  ASSERT_TRUE(session && session->session == command_) << "the command runs in a session of its own";
  // Started while the turn runs, in a session of its own too.
  auto bystander = sleeper();
  if (ending.frozen) {
    ASSERT_EQ(::kill(tool_, SIGSTOP), 0);
  }
  client.reset();

  if (ending.signal)
    ::kill(daemon.process->pid(), ending.signal);
  else
    end(parent);
  EXPECT_EQ(daemon.exit.get(), ending.status);
  // Ended before the daemon exited; a SIGKILL takes a moment to show.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto left = ProcessTree::status(command_);
  for (; left && left->state != 'Z' && std::chrono::steady_clock::now() < deadline;
       left = ProcessTree::status(command_))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(!left || left->state == 'Z') << "the command in a session of its own outlived its daemon";
  EXPECT_TRUE(groupGone(tool_));
  EXPECT_TRUE(fs::is_empty(root() / "groups")) << "the stop settled the turn's notes";
  const auto other = ProcessTree::status(bystander->pid());
  EXPECT_TRUE(other && other->state != 'Z' && other->state != 'T') << "a program outside any turn was touched";
  end(bystander);
  if (ending.signal) end(parent);
}

INSTANTIATE_TEST_SUITE_P(Endings, KelvodStopTest,
                         ::testing::Values(DaemonEnding{"SigtermWhileTheToolIsFrozen", SIGTERM, true, 128 + SIGTERM},
                                           DaemonEnding{"SigintWhenTheToolEndsAtItsInterrupt", SIGINT, false,
                                                        128 + SIGINT},
                                           DaemonEnding{"TheParentGoesWhileTheToolIsFrozen", 0, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo
