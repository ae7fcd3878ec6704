// Daemon start replays the whole journal: read, decode and fold every line.
// The journal grows without bound, so replay must stream (no second copy of
// the file) and decoding must stay close to the JSON parse it cannot avoid.
// Input: 100,000 envelopes of agents' lives, each turn with a routing trace
// and a summary of a few KB, about the mix a busy daemon writes.
// Goal: the daemon's start (Fleet::replay, the function its constructor
// calls: read + decode + fold, the learned model's fit and the delayed-start
// walk, in one pass) takes at most a fifth of a bare nlohmann parse of the
// same lines. A journal this long is decoded on up to four threads (half the
// processors), so the start's processor time ("vs_parse_cpu") exceeds its
// wall time. Each pass is paired with a bare parse run right after it, in
// the same load; "vs_parse" is the median of the seven pairs' ratios (the
// times shown are means, "parse_ms" the reference's median). "Read/lines"
// is the floor: the file read and split into lines with nothing decoded.
// The "fresh process" rows run in a process of their own, as the daemon's
// start-up pays it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KelvoCore/envelope_decoder.h"
#include "KelvoCore/fleet_state.h"
#include "KelvoCore/heap_reserve.h"
#include "KelvoCore/journal.h"
#include "KelvoCore/journal_file.h"
#include "KelvoCore/json.h"
#include "KelvoDaemon/fleet.h"
#include "testing/records.h"

extern char** environ;

namespace {

using namespace kelvo;

constexpr size_t kEnvelopes = 100'000;

class Prose {
 public:
  std::string words(size_t bytes) {
    static const char* const kWords[] = {
        "updated",   "src/app/main.ts", "tests",   "the",        "parser",    "now",      "handles",
        "empty",     "lines;",          "ran",     "`npm test`", "--",        "42",       "passed.\n",
        "Größe",     "設定.json",       "\"quoted\"", "refactor", "function", "returns", "early",
        "when",      "the",             "cache",   "is",         "cold,",     "see",      "docs/README.md."};
    std::string out;
    out.reserve(bytes + 32);
    while (out.size() < bytes) {
      out += kWords[rng_() % std::size(kWords)];
      out += ' ';
    }
    return out;
  }
  size_t between(size_t lo, size_t hi) { return lo + rng_() % (hi - lo + 1); }

 private:
  std::mt19937 rng_{7};
};

Candidate candidate(size_t i) { return testing::mixedCandidate(i); }

RouteDecision decision(Prose& prose, size_t i) {
  RouteDecision d;
  d.candidate = candidate(i);
  d.continuation = i % 3 ? Continuation{ContinuationResume{AgentID("agent-" + std::to_string(i))}}
                         : Continuation{ContinuationNew{}};
  d.why = "Debugging a failing test suits a strong model at high effort.";
  d.trace = {{Layer::constraints, "3 agents are installed and signed in; privacy mode is off."},
             {Layer::rules, "Your rule \"use Codex for tests\" did not match."},
             {Layer::triage, "debug, difficulty 3, not risky: " + prose.words(60)},
             {Layer::escalation, "Two failed turns in this folder: one tier up."},
             {Layer::learned, "You switched away from Codex 4 times for debugging here."},
             {Layer::user, "Balanced strategy."}};
  d.triage = Triage(TaskKind::debug, 3, false, false, Triage::Source::heuristic);
  d.tier = Tier::strong;
  d.alternatives = {candidate(i + 1), candidate(i + 2)};
  return d;
}

TurnOutcome outcome(Prose& prose, size_t i) {
  TurnOutcome o;
  o.status = i % 7 ? TurnStatus{TurnStatusSucceeded{}} : TurnStatus{TurnStatusFailed{"exit 1: tests failed"}};
  o.summary = UntrustedText(prose.words(prose.between(2000, 5000)));
  o.model = candidate(i).model;
  o.usage = TokenUsage{120000 + static_cast<int64_t>(i), 8000, 90000, 4000};
  o.durationMs = 93000;
  o.filesChanged = {"src/app/main.ts", "src/app/parser.ts", "tests/parser.test.ts"};
  o.permissionDenials = 0;
  o.reportedCostUSD = 0.4125;
  o.witness = Witness{WitnessVerdict::confirmed, {}};
  return o;
}

// One agent's life: created, then turns that ask leave once and end.
std::vector<Event> agentLife(Prose& prose, size_t i) {
  AgentID agent("agent-" + std::to_string(i));
  std::vector<Event> out;
  out.push_back(EventAgentCreated{Agent(agent, "Fix the flaky parser test " + std::to_string(i), candidate(i),
                                        "/home/me/src/project-" + std::to_string(i % 40), OriginKelvo{}, 1.7e9)});
  for (size_t t = 0; t < 2; ++t) {
    TurnID turn("turn-" + std::to_string(i) + "-" + std::to_string(t));
    QuestionID q("q-" + turn.rawValue);
    out.push_back(EventTurnRouted{agent, turn, prose.words(prose.between(80, 400)), decision(prose, i)});
    out.push_back(EventTurnStarted{agent, turn});
    out.push_back(EventSessionBound{agent, "5f0c9a2e-" + std::to_string(i)});
    out.push_back(EventQuestionOpened{Question(q, agent, turn, QuestionKindPermission{"Bash", "toolu_01" + q.rawValue},
                                               UntrustedText("npm test -- --runInBand"),
                                               {ChoiceAllowOnce{}, ChoiceDeny{}}, false, 1.7e9)});
    Answer answer{q, ChoiceAllowOnce{}, std::nullopt};
    out.push_back(EventAnswerQueued{PendingAnswer{answer, 1.7e9 + 2}});
    out.push_back(EventQuestionClosed{q, answer});
    out.push_back(EventPlanUsage{PlanUsage{PlanID::claude(), {{"5h", 0.42, 1.7e9 + 3600}, {"7d", 0.13, 1.7e9 + 86400}},
                                           Overage::rejected, false, 1.7e9}});
    out.push_back(EventTurnEnded{agent, turn, outcome(prose, i + t)});
  }
  out.push_back(EventAgentSeen{agent});
  return out;
}

class JournalFixture {
 public:
  JournalFixture() : path_(std::filesystem::temp_directory_path() / ("kelvo-replay-" + std::to_string(getpid()))) {
    std::ofstream out(path_, std::ios::binary);
    Prose prose;
    int64_t seq = 0;
    for (size_t i = 0; static_cast<size_t>(seq) < kEnvelopes; ++i)
      for (Event& e : agentLife(prose, i)) {
        if (static_cast<size_t>(seq) == kEnvelopes) break;
        out << json::encode(Envelope{++seq, 1.7e9 + static_cast<double>(seq) * 0.25, std::move(e)}) << '\n';
      }
    bytes_ = static_cast<int64_t>(std::filesystem::file_size(path_));
  }
  ~JournalFixture() { std::filesystem::remove(path_); }

  const std::filesystem::path& path() const { return path_; }
  int64_t bytes() const { return bytes_; }

 private:
  std::filesystem::path path_;
  int64_t bytes_ = 0;
};

const JournalFixture& fixture() {
  static const JournalFixture f;
  return f;
}

template <class Json>
void bareParse() {
  JournalFile::forEachLine(fixture().path(),
                           [](std::string_view line) { benchmark::DoNotOptimize(Json::parse(line)); });
}

void readLines() {
  JournalFile::forEachLine(fixture().path(), [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
}

// The nlohmann path alone, which the journal keeps for lines simdjson
// leaves undecided.
void decodeTreeOnly() {
  JournalFile::forEachLine(fixture().path(), [](std::string_view line) {
    auto envelope = EnvelopeDecoder::decodeTree(line);
    benchmark::DoNotOptimize(envelope);
  });
}

// The daemon keeps the replayed state for its whole life, so freeing it is
// no part of start-up: the pass hands it out and it is dropped untimed.
std::unique_ptr<FleetState> replayed;

void replayFile(const std::filesystem::path& path) {
  auto state = std::make_unique<FleetState>();
  Journal::read(path, [&](Envelope&& e) { state->apply(std::move(e)); });
  benchmark::DoNotOptimize(state->seq);
  replayed = std::move(state);
}

void replay() { replayFile(fixture().path()); }

// The daemon's own start-up pass; what it returns lives as long as the
// daemon, so it is dropped untimed.
std::unique_ptr<Fleet::Replayed> started;

void startFleet(const std::filesystem::path& path) {
  auto out = std::make_unique<Fleet::Replayed>(Fleet::replay(path));
  benchmark::DoNotOptimize(out->state.seq);
  started = std::move(out);
}

void start() { startFleet(fixture().path()); }

void decodeOnly() {
  Journal::read(fixture().path(), [](Envelope&& e) { benchmark::DoNotOptimize(e); });
}

// Wall time and processor time of one pass. On a loaded, shared machine the
// processor time is the steadier of the two.
struct Seconds {
  double wall = std::numeric_limits<double>::max();
  double cpu = std::numeric_limits<double>::max();
};

double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class Pass>
Seconds secondsOf(Pass&& pass) {
  const double cpuStart = processCPU();
  auto start = std::chrono::steady_clock::now();
  pass();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processCPU() - cpuStart};
}

template <void (*pass)()>
Seconds timed() {
  return secondsOf(pass);
}

// The passes above run in a process whose heap earlier passes have already
// faulted in. The daemon replays once, in a fresh process, where each page
// of the state it keeps is touched for the first time, so these passes run
// this program anew for a single replay (kReplayOnce names the file), with
// the heap reserved ahead as the daemon does (HeapReserve) or, as before
// that, grown page by page. How much the kernel's first touch costs depends
// on the host: memory a virtual machine has left unused for a few seconds
// is slower to touch again than memory the last run just freed.
constexpr const char* kReplayOnce = "KELVO_BENCH_REPLAY_ONCE";
constexpr const char* kNoReserve = "KELVO_BENCH_NO_RESERVE";
constexpr const char* kAsDaemon = "KELVO_BENCH_AS_DAEMON";

const bool kReplayedOnce = [] {
  const char* path = std::getenv(kReplayOnce);
  if (!path) return false;
  const Seconds s = secondsOf([path] {
    if (std::getenv(kAsDaemon)) {
      // Its heap as the daemon's: the tunable came with the environment.
      char self[] = "/proc/self/exe";
      char* argv[] = {self, nullptr};
      useDaemonHeap(argv);
      startFleet(path);
      return;
    }
    const HeapReserve reserve(std::getenv(kNoReserve) ? 0 : HeapReserve::forReplayOf(path));
    replayFile(path);
  });
  std::printf("%.9f %.9f\n", s.wall, s.cpu);
  std::fflush(stdout);
  std::_Exit(0);
}();

// `idle`: the machine is left alone this long first, as before a login;
// a virtual machine's host takes back memory its guest leaves unused.
// `asDaemon`: the daemon's start-up function (which reserves) instead of
// the replay alone.
Seconds freshProcess(bool reserve, std::chrono::seconds idle = std::chrono::seconds(0), bool asDaemon = false) {
  std::this_thread::sleep_for(idle);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kReplayOnce) + "=" + fixture().path().string());
  if (!reserve) env.push_back(std::string(kNoReserve) + "=1");
  if (asDaemon) {
    env.push_back(std::string(kAsDaemon) + "=1");
    env.push_back("GLIBC_TUNABLES=glibc.malloc.hugetlb=1");  // as kelvod starts itself again
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string reply;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Seconds s;
  if (std::sscanf(reply.c_str(), "%lf %lf", &s.wall, &s.cpu) != 2) std::abort();
  return s;
}

Seconds freshReserved() { return freshProcess(true); }
Seconds freshUnreserved() { return freshProcess(false); }
Seconds freshReservedAfterIdle() { return freshProcess(true, std::chrono::seconds(3)); }
Seconds freshUnreservedAfterIdle() { return freshProcess(false, std::chrono::seconds(3)); }
Seconds freshDaemon() { return freshProcess(true, std::chrono::seconds(0), true); }
Seconds freshDaemonAfterIdle() { return freshProcess(true, std::chrono::seconds(3), true); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

template <class F>
std::vector<double> each(const std::vector<Seconds>& passes, F f) {
  std::vector<double> out;
  for (const Seconds& s : passes) out.push_back(f(s));
  return out;
}

void report(benchmark::State& state, const std::vector<Seconds>& passes, const std::vector<Seconds>& bare) {
  const auto& f = fixture();
  std::vector<double> ratios, cpuRatios;
  for (size_t i = 0; i < passes.size(); ++i) {
    ratios.push_back(passes[i].wall / bare[i].wall);
    cpuRatios.push_back(passes[i].cpu / bare[i].cpu);
  }
  const double mb = static_cast<double>(f.bytes()) / 1e6;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEnvelopes));
  state.SetBytesProcessed(state.iterations() * f.bytes());
  state.counters["MB"] = mb;
  state.counters["vs_parse"] = median(ratios);
  state.counters["vs_parse_cpu"] = median(cpuRatios);
  state.counters["parse_ms"] = median(each(bare, [](const Seconds& s) { return s.wall * 1e3; }));
  state.counters["MB/s"] = mb / median(each(passes, [](const Seconds& s) { return s.wall; }));
  state.counters["MB/s_cpu"] = mb / median(each(passes, [](const Seconds& s) { return s.cpu; }));
}

// Each timed pass is paired with an untimed bare parse right after it, and
// the ratio is taken within each pair, then the median of the pairs: on a
// shared machine the load changes from one second to the next, and a pass
// and its reference see nearly the same.
void runPass(benchmark::State& state, Seconds (*pass)()) {
  fixture();
  std::vector<Seconds> passes, bare;
  for (auto _ : state) {
    const Seconds s = pass();
    passes.push_back(s);
    state.SetIterationTime(s.wall);
    replayed.reset();
    started.reset();
    bare.push_back(timed<bareParse<nlohmann::json>>());
  }
  report(state, passes, bare);
}

const bool kRegistered = [] {
  const std::pair<const char*, Seconds (*)()> passes[] = {
      {"BareParse/json", timed<bareParse<nlohmann::json>>},
      {"BareParse/ordered_json", timed<bareParse<nlohmann::ordered_json>>},
      {"Read/lines", timed<readLines>},
      {"Replay/read+decode(nlohmann)", timed<decodeTreeOnly>},
      {"Replay/read+decode", timed<decodeOnly>},
      {"Replay/read+decode+fold", timed<replay>},
      {"Start/Fleet::replay", timed<start>},
      {"Start/Fleet::replay, fresh process (as kelvod)", freshDaemon},
      {"Start/Fleet::replay, fresh process after 3 s idle (as kelvod)", freshDaemonAfterIdle},
      {"Replay/read+decode+fold, fresh process", freshReserved},
      {"Replay/read+decode+fold, fresh process without reserving", freshUnreserved},
      {"Replay/read+decode+fold, fresh process after 3 s idle", freshReservedAfterIdle},
      {"Replay/read+decode+fold, fresh process after 3 s idle without reserving", freshUnreservedAfterIdle},
  };
  for (const auto& [name, pass] : passes)
    benchmark::RegisterBenchmark(name, [pass = pass](benchmark::State& state) { runPass(state, pass); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(7);
  return true;
}();

}  // namespace
