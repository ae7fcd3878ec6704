// From an ask to its turn's start: the fleet routes a new task, makes its
// folder, starts its tool and journals the agent, the turn and the start
// (written and synced) before it answers. The reference starts the same
// tool alone. Each iteration is one ask; p50 and p99 are counters, and the
// ask's p50 over the spawn's p50 is `vs_spawn`.
// Goal: the ask's p50 at most 4 ms with every acknowledged event durable.
//
// The data root is a folder in the working directory (on a real disk: a
// tmpfs would make the syncs free), or KELVO_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "KelvoDaemon/fleet.h"
#include "agents/adapters.h"
#include "bench/bench_folder.h"
#include "testing/routing.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;
using Clock = std::chrono::steady_clock;

// A tool that reads its prompt and then waits to be stopped, as a tool at
// work does.
LaunchSpec toolSpec(const LaunchEnvironment& env) {
  LaunchSpec spec;
  spec.executable = "/bin/sh";
  spec.arguments = {"-c", "exec sleep 600"};
  spec.environment = env.base;
  spec.directory = "/";
  return spec;
}

class ToolBackend final : public AgentFleetBackend {
 public:
  std::string_view name() const override { return "Bench"; }
  bool handles(const Agent&) const override { return true; }
  std::shared_ptr<RunningTurn> start(const async::Executor& ex, const TurnRequest& request,
                                     const LaunchEnvironment& env) override {
    return TurnRunner::start(ex, toolSpec(env), Adapters::adapter(Harness::claudeCode).parser(request));
  }
};

LaunchEnvironment environmentOf(const Paths& paths) {
  LaunchEnvironment env;
  env.paths = paths;
  env.base = {{"HOME", paths.home.string()}, {"PATH", "/usr/bin:/bin"}};
  return env;
}

void pumpUntil(asio::io_context& ctx, const std::function<bool()>& done) {
  const auto limit = Clock::now() + std::chrono::seconds(20);
  while (!done() && Clock::now() < limit) {
    ctx.restart();
    if (ctx.run_for(std::chrono::milliseconds(5)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

double spawnP50 = 0;

void BM_SpawnTheTool(benchmark::State& state) {
  asio::io_context ctx;
  const fs::path folder = bench::benchFolder("kelvo-ask-bench");
  const Paths paths{folder / "data", folder / "home"};
  const LaunchEnvironment env = environmentOf(paths);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto run = TurnRunner::start(ctx.get_executor(), toolSpec(env), Adapters::adapter(Harness::claudeCode).parser({}));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.PauseTiming();
    run->stop();
    bool ended = false;
    asio::co_spawn(
        ctx,
        [run, &ended]() -> async::awaitable<void> {
          for (;;) {
            const auto next = co_await run->next();
            if (!next) break;
          }
          ended = true;
        },
        asio::detached);
    pumpUntil(ctx, [&] { return ended; });
    state.ResumeTiming();
  }
  report(state, ms);
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) spawnP50 = ms[ms.size() / 2];
  fs::remove_all(folder);
}

void BM_AskToTurnStarted(benchmark::State& state) {
  asio::io_context ctx;
  const fs::path folder = bench::benchFolder("kelvo-ask-bench");
  const Paths paths{folder / "data", folder / "home"};
  auto fleet = std::make_unique<Fleet>(
      ctx.get_executor(), Fleet::Options{paths, environmentOf(paths), nullptr, std::nullopt,
                                         {std::make_shared<ToolBackend>()}, &async::systemClock()});
  fleet->harnesses = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()})};
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    Ask ask;
    ask.text = "fix the failing login test number " + std::to_string(++n);
    const auto start = Clock::now();
    const Reply reply = async::runUntilDone(ctx, [&]() -> async::awaitable<Reply> {
      return fleet->serial().call([&]() -> async::awaitable<Reply> {
        auto awaited = co_await fleet->ask(ask);
        co_return awaited;
      });
    });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.PauseTiming();
    const auto* asked = std::get_if<ReplyAsked>(&reply);
    if (!asked || !fleet->state.agents.at(asked->agent).running) {
      state.SkipWithError("the ask did not start its turn");
      break;
    }
    const AgentID agent = asked->agent;
    async::runUntilDone(ctx, [&]() -> async::awaitable<void> {
      return fleet->serial().call([&]() -> async::awaitable<void> {
        fleet->stop(agent);
        co_return;
      });
    });
    pumpUntil(ctx, [&] { return fleet->running.empty(); });
    state.ResumeTiming();
  }
  report(state, ms);
  std::sort(ms.begin(), ms.end());
  if (!ms.empty() && spawnP50 > 0) state.counters["vs_spawn"] = ms[ms.size() / 2] / spawnP50;
  fleet.reset();
  fs::remove_all(folder);
}

BENCHMARK(BM_SpawnTheTool)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AskToTurnStarted)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
