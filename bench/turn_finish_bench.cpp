// A turn's finish with a 5 MB final answer: what the fleet's strand, the
// daemon's event thread, does between the turn's finished signal and the
// outcome journalled (turnEnded, then the question the text opens), the
// answer redacted, checked for claimed files and for a question back.
// Two texts: one claims files the turn did not change (a proof-missed
// question quoting it), one asks back (a question holding it).
// Rows: the reading on the strand (FinishOnTheStrand) and on a thread of its
// own as the daemon does it (FinishReadAside: the time is the strand's
// share, `aside_ms` the reading's). Goal: under 10 ms on the event thread.
//
// The reference is the journal alone: the same turnEnded, already made,
// written and synced; no finish can do less on the strand, as nothing is
// pushed that is not on disk, and a finish that opens a question writes two
// such lines.
//
// The data root is a folder in the working directory (on a real disk: a
// tmpfs would make the syncs free), or KELVO_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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

// The finish as the daemon makes it: the text read on a thread of its own,
// the rest on the strand. The strand's share is up to the hand-off and from
// the reading's end to the finish's; the reading's own time is `aside_ms`.
void BM_FinishReadAside(benchmark::State& state) {
  const Text kind = static_cast<Text>(state.range(0));
  const std::string text = finalAnswer(kind);
  Bench b;
  Clock::time_point handedOff, readEnded;
  b.fleet->offload = [&](std::function<void()> job) {
    handedOff = Clock::now();
    std::thread([&, job = std::move(job)] {
      job();
      readEnded = Clock::now();
    }).join();
  };
  double aside = 0;
  for (auto _ : state) {
    const auto [agent, turn] = b.running(kind);
    Finish f = finished(text);
    const auto start = Clock::now();
    async::runUntilDone(b.ctx, [&]() -> async::awaitable<void> {
      return b.fleet->serial().call([&]() -> async::awaitable<void> {
        co_await b.fleet->finishReadingAside(agent, turn, std::move(f));
      });
    });
    const auto end = Clock::now();
    state.SetIterationTime(ms((handedOff - start) + (end - readEnded)) / 1000);
    aside += ms(readEnded - handedOff);
    if (!b.fleet->state.agents.at(agent).turns.at(0).outcome) state.SkipWithError("the turn did not end");
    b.drop(agent);
  }
  state.counters["aside_ms"] = aside / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FinishReadAside)->Arg(claimsFiles)->Arg(asksBack)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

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
