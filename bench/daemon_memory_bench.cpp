// The daemon's resident memory around snapshots: a real kelvod over a
// journal of 200 agents of 12 turns (a snapshot of about 6 MB), settled,
// then ten clients that each subscribe and read their snapshot, then every
// client gone. Goal: the resident memory once the clients are gone within
// 5 MB of the memory before them ("after_vs_before_mb" at most 5). The
// peak while ten subscribers were connected is shown beside it.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KelvoCore/event.h"
#include "KelvoCore/json.h"
#include "KelvoCore/paths.h"
#include "KelvoCore/protocol.h"
#include "bench/fleet_journal.h"

// Starts a daemon process on a generated journal and reads its resident memory from /proc at three
// points: settled, with every subscriber connected, and after they have all disconnected. Kelvod
// owns the process and its data folders, and Client is one blocking socket connection that sends a
// request and waits for its reply. The benchmark body ties them together by scope: the clients
// live in an inner block so that they close while the daemon still runs, and the daemon ends
// before the folder is removed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kelvo;
using namespace std::chrono_literals;

constexpr int kAgents = 200;
constexpr int kTurns = 12;
constexpr int kClients = 10;

// Linux gives VmRSS in kB, so "VmRSS:   20480 kB" yields 20; strtod skips the blanks after the
// six-character label and stops at the unit. The result is 0 when the file or the line is absent.
double residentMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  return 0;
}

// A blocking client of the daemon's socket.
class Client {
 public:
  explicit Client(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the struct was zeroed, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // The reply line to `request`; pushed frames before it are skipped.
  std::optional<std::string> ask(int64_t id, const Request& request) {
    const std::string line = encodeFrame(ClientFrame{id, request}) + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
    // The trailing comma ends the number, so a wait for id 1 does not accept the reply to id 10.
    // The match relies on `id` being the first key of the encoded reply.
    const std::string prefix = R"({"reply":{"id":)" + std::to_string(id) + ",";
    while (auto got = readLine())
      if (got->starts_with(prefix)) return got;
    return std::nullopt;
  }

 private:
  std::optional<std::string> readLine() {
    for (;;) {
      // One read may bring several lines or part of one; whatever follows the newline stays in
      // `buffer_` for the next call.
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // End of stream and a read error both end the wait, and an unfinished line is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_;
  std::string buffer_;
};

class Kelvod {
 public:
  explicit Kelvod(const fs::path& dir) : paths_{dir / "data", dir / "home"} {
    paths_.prepare();
    fs::create_directories(paths_.home);
    bench::writeFleetJournal(paths_.journal(), kAgents, kTurns);
    // The daemon gets only these three variables, so its data and home are the benchmark's own
    // folders.
    std::vector<std::string> env = {"KELVO_HOME=" + paths_.root.string(), "HOME=" + paths_.home.string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, which must stay unchanged until the spawn has
    // returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = KELVOD_EXECUTABLE;
    char* argv[] = {exe.data(), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~Kelvod() {
    // Without this guard a failed spawn would leave -1 here, and kill(-1) signals every process
    // the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  pid_t pid() const { return pid_; }
  fs::path socket() const { return paths_.socket(); }

  // Up once it answers `hello`.
  bool waitUntilServing() {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < giveUp) {
      // Each try needs a new client, since a failed connect leaves its descriptor closed for good.
      Client client(socket());
      if (client.connected() && client.ask(1, RequestHello{"bench", "1"})) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  Paths paths_;
  pid_t pid_ = -1;
};

void TenSubscribersThenNone(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kelvo-memory-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  double before = 0, connected = 0, after = 0;
  size_t snapshotBytes = 0;
  for (auto _ : state) {
    Kelvod daemon(dir);
    if (daemon.pid() <= 0 || !daemon.waitUntilServing()) {
      state.SkipWithError("kelvod did not come up");
      break;
    }
    // Start-up's recovery and first detection run in the background.
    std::this_thread::sleep_for(3s);
    before = residentMB(daemon.pid());
    const auto start = std::chrono::steady_clock::now();
    {
      // Holding the clients here keeps all the connections open together until the block ends.
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(daemon.socket()));
        auto snapshot = clients.back()->ask(1, RequestSubscribe{});
        if (!snapshot) {
          state.SkipWithError("no snapshot");
          return;
        }
        snapshotBytes = snapshot->size();
      }
      std::this_thread::sleep_for(500ms);
      connected = residentMB(daemon.pid());
    }
    // The manual time covers connecting, the snapshots, the half-second pause and the closing of
    // the clients, but not the wait below.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(1s);
    after = residentMB(daemon.pid());
  }
  fs::remove_all(dir);
  state.counters["snapshot_mb"] = static_cast<double>(snapshotBytes) / 1e6;
  state.counters["before_mb"] = before;
  state.counters["subscribed_mb"] = connected;
  state.counters["after_mb"] = after;
  // Negative when the daemon ends up smaller than it began.
  state.counters["after_vs_before_mb"] = after - before;
}
BENCHMARK(TenSubscribersThenNone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
