// A turn's finish with a 5 MB final answer: what the fleet's strand, the
// daemon's event thread, does between the turn's finished signal and the
// outcome pushed to the app (turnEnded, then the question the text opens),
// the answer redacted, checked for claimed files and for a question back.
// Two texts: one claims files the turn did not change (a proof-missed
// question quoting it), one asks back (a question holding it).
//
// FinishAsTheDaemonDoes: the text read on a thread of its own and the
// change written by the journal's thread, as the daemon does it, with the
// app subscribed on a socket that a thread of its own reads. The time is
// the processor time of the event thread from the finished signal until
// the app has read both frames: everything the strand does for the finish
// (reading's hand-off, the outcome, encoding, pushing, the socket writes),
// nothing it merely waits for. Counters: `first_ms` the first finish of a
// run, whose memory is new to the process (on a virtual machine a first
// touch of a page costs several microseconds, so a fresh 5 MB buffer costs
// milliseconds); `median_ms` the finishes after it; `longest_*` the longest
// one handler held the event thread, the finish's own pass (goal: under
// 10 ms, as nothing else waits longer behind one agent's output); and
// `pushed_ms` the wall time until the app has read the outcome, which
// includes the reading and the journal's sync.
//
// FinishOnTheStrand: the same finish with the text read on the strand, start
// to end, for comparison.
//
// The reference is the journal alone: the same turnEnded, already made,
// written and synced by the strand itself.
//
// The benchmark runs with its heap on huge pages, as the daemon does.
//
// The data root is a folder in the working directory (on a real disk: a
// tmpfs would make the syncs free), or KELVO_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KelvoCore/heap_reserve.h"
#include "KelvoCore/line_transport.h"
#include "KelvoDaemon/fleet.h"
#include "bench/bench_folder.h"
#include "testing/records.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;
using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 5 * 1024 * 1024;

enum Text { claimsFiles = 0, asksBack = 1 };

std::string finalAnswer(Text kind) {
  const std::string unit =
      "Updated src/app/main.ts and tests/test_model.py; ran `npm test` -- 42 passed. The deploy used "
      "GITHUB_TOKEN=ghp_16C7e42F292c6912E7710c838347Ae178B4a and config timeout = 30.\n";
  std::string s;
  s.reserve(kSize + unit.size() + 64);
  while (s.size() < kSize) s += unit;
  if (kind == asksBack) s += "All done.\nShall I commit it?";
  return s;
}

struct Bench {
  asio::io_context ctx;
  fs::path folder = bench::benchFolder("kelvo-finish-bench");
  Paths paths{folder / "data", folder / "home"};
  std::unique_ptr<Fleet> fleet;

  Bench() {
    LaunchEnvironment env;
    env.paths = paths;
    env.base = {{"HOME", paths.home.string()}, {"PATH", "/usr/bin:/bin"}};
    fleet = std::make_unique<Fleet>(ctx.get_executor(),
                                    Fleet::Options{paths, env, nullptr, std::nullopt, {}, &async::systemClock()});
  }
  ~Bench() {
    fleet.reset();
    fs::remove_all(folder);
  }

  // A new agent whose one turn runs, with its live progress.
  std::pair<AgentID, TurnID> running(Text kind) {
    const AgentID agent = AgentID::make();
    const TurnID turn = TurnID::make();
    fleet->emit(EventAgentCreated{
        Agent(agent, "Fix the crash", testing::sonnet(), paths.home.string(), OriginKelvo{}, fleet->now())});
    fleet->emit(EventTurnRouted{agent, turn, "fix the crash", testing::sampleDecision()});
    fleet->emit(EventTurnStarted{agent, turn});
    Fleet::Progress progress{"", {}, fleet->now(), fleet->now()};
    if (kind == asksBack) progress.files = {"src/app/main.ts", "tests/test_model.py"};
    fleet->progress[turn] = progress;
    return {agent, turn};
  }

  // Removed, so the state does not grow with the iterations.
  void drop(const AgentID& agent) { fleet->emit(EventAgentRemoved{agent}); }
};

Finish finished(std::string text) {
  Finish f;
  f.status = TurnStatusSucceeded{};
  f.text = std::move(text);
  f.durationMs = 1000;
  return f;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The finish with the text read on the strand, start to end.
void BM_FinishOnTheStrand(benchmark::State& state) {
  const Text kind = static_cast<Text>(state.range(0));
  const std::string text = finalAnswer(kind);
  Bench b;
  for (auto _ : state) {
    const auto [agent, turn] = b.running(kind);
    Finish f = finished(text);
    const auto start = Clock::now();
    b.fleet->finish(agent, turn, f);
    state.SetIterationTime(ms(Clock::now() - start) / 1000);
    b.drop(agent);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FinishOnTheStrand)->Arg(claimsFiles)->Arg(asksBack)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The app's end of a subscription: a thread reading lines off the socket
// and counting them.
class App {
 public:
  explicit App(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    reader_ = std::thread([this] {
      std::vector<char> buffer(1 << 20);
      for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n <= 0) return;
        lines += std::count(buffer.data(), buffer.data() + n, '\n');
      }
    });
  }
  ~App() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  std::atomic<int64_t> lines{0};

 private:
  int fd_ = -1;
  std::thread reader_;
};

double medianOf(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The finish as the daemon makes it, with the app subscribed.
void BM_FinishAsTheDaemonDoes(benchmark::State& state) {
  const Text kind = static_cast<Text>(state.range(0));
  const std::string text = finalAnswer(kind);
  Bench b;
  LineServer server(b.ctx.get_executor(), (b.folder / "s").string());
  App app((b.folder / "s").string());
  const auto connection = async::runUntilDone(b.ctx, [&] { return server.accept(); });
  b.fleet->addSubscriber(connection);
  const int64_t seqAtStart = b.fleet->state.seq;
  std::vector<double> shares, longest;
  double pushed = 0;
  for (auto _ : state) {
    const auto [agent, turn] = b.running(kind);
    Finish f = finished(text);
    const auto start = Clock::now();
    bool done = false;
    asio::co_spawn(b.ctx, b.fleet->serial().call([&, agent = agent, turn = turn]() -> async::awaitable<void> {
      co_await b.fleet->finishReadingAside(agent, turn, std::move(f));
      co_await b.fleet->asideWritten();
      done = true;
    }),
                   asio::detached);
    // One handler at a time, each timed by the processor time it took: the
    // frames' last bytes go out as the app reads them.
    double share = 0, slice = 0;
    while (!done || app.lines < b.fleet->state.seq - seqAtStart) {
      const double cpu = threadCpuMs();
      b.ctx.restart();
      b.ctx.run_one_for(std::chrono::milliseconds(1));
      const double took = threadCpuMs() - cpu;
      share += took;
      slice = std::max(slice, took);
    }
    pushed += ms(Clock::now() - start);
    shares.push_back(share);
    longest.push_back(slice);
    state.SetIterationTime(share / 1000);
    if (!b.fleet->state.agents.at(agent).turns.at(0).outcome) state.SkipWithError("the turn did not end");
    b.drop(agent);
  }
  state.counters["first_ms"] = shares.front();
  state.counters["median_ms"] = medianOf({shares.begin() + 1, shares.end()});
  state.counters["longest_first_ms"] = longest.front();
  state.counters["longest_median_ms"] = medianOf({longest.begin() + 1, longest.end()});
  state.counters["pushed_ms"] = pushed / static_cast<double>(shares.size());
}
BENCHMARK(BM_FinishAsTheDaemonDoes)
    ->Arg(claimsFiles)
    ->Arg(asksBack)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The journal alone: the same turnEnded, made before, written and synced.
void BM_JournalTurnEnded(benchmark::State& state) {
  Bench b;
  TurnOutcome outcome;
  outcome.status = TurnStatusSucceeded{};
  outcome.summary = UntrustedText(finalAnswer(claimsFiles));
  outcome.model = testing::sonnet().model;
  for (auto _ : state) {
    const auto [agent, turn] = b.running(claimsFiles);
    b.fleet->progress.erase(turn);
    EventTurnEnded ended{agent, turn, outcome};
    const auto start = Clock::now();
    b.fleet->emit(std::move(ended));
    state.SetIterationTime(ms(Clock::now() - start) / 1000);
    b.drop(agent);
  }
}
BENCHMARK(BM_JournalTurnEnded)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// As the daemon runs: its heap on huge pages (see useDaemonHeap).
int main(int argc, char** argv) {
  kelvo::useDaemonHeap(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
