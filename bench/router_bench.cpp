// A route preview runs on every pause in typing: triage plus `Router::route`
// for a realistic ask against a fleet of 200 and of 1,000 agents (twelve
// turns each, spread over ten folders, a few busy in the last hours), four
// usable tools, two plan snapshots and a handful of compiled rules. The
// context borrows the fleet's state and its agent index, as the daemon's
// actor does; IndexUpdate is what keeping that index costs the daemon for
// each event that changes an agent. Goals: p99
// under 1 ms per preview, and p99 with 1,000 agents at most twice the p99
// with 200: a fleet that grows must not slow typing in step. Each iteration
// is timed on its own so the counters report percentiles of single calls,
// not means of batches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "router/router.h"
#include "router/rule_compiler.h"
#include "router/triage.h"
#include "testing/routing.h"

namespace {

using namespace kelvo;

constexpr double kNow = 1'800'000'000;
constexpr int kFolders = 10;
constexpr int kTurns = 12;

std::string folder(int i) { return "/home/ann/src/project-" + std::to_string(i % kFolders); }

TurnRecord turn(const Agent& a, int n) {
  TurnRecord t;
  t.id = TurnID("t" + std::to_string(n));
  t.ask = "fix the flaky test in src/module" + std::to_string(n) + ".ts and update the docs";
  t.decision.candidate = a.candidate;
  t.decision.tier = a.candidate.tier();
  t.decision.why = "Debug, difficulty 3 \u2192 Claude \u00B7 Sonnet 5.5, medium effort.";
  t.decision.trace = {{Layer::triage, "debug, difficulty 3 \u2192 standard (keywords)"},
                      {Layer::rules, "\u201Cuse codex for tests\u201D"}};
  t.startedAt = a.createdAt + n * 600;
  t.endedAt = t.startedAt + 300;
  t.outcome = TurnOutcome{};
  t.outcome->status = n % 5 == 4 ? TurnStatus(TurnStatusFailed{"tests fail"}) : TurnStatus(TurnStatusSucceeded{});
  t.outcome->filesChanged = {"src/module" + std::to_string(n) + ".ts", "src/util/strings.ts",
                             "docs/module" + std::to_string(n) + ".md"};
  return t;
}

RouterContext::Agents fleet(int64_t count) {
  RouterContext::Agents agents;
  for (int i = 0; i < count; ++i) {
    Candidate c{i % 2 ? Harness::codex : Harness::claudeCode, ModelID(i % 2 ? "gpt-6-sol" : "claude-sonnet-5-5"),
                Effort::medium, BillingPlan{i % 2 ? PlanID::chatgpt() : PlanID::claude()}};
    // Most agents are days old; every twentieth was busy in the last hours.
    const double age = i % 20 == 0 ? 3600.0 * (1 + i % 3) : 86400.0 * (1 + i % 13);
    Agent a(AgentID("agent-" + std::to_string(i)), "task number " + std::to_string(i), c, folder(i), OriginKelvo{},
            kNow - age - kTurns * 600);
    a.sessionRef = "session-" + std::to_string(i);
    for (int n = 0; n < kTurns; ++n) a.turns.push_back(turn(a, n));
    a.updatedAt = kNow - age;
    agents[a.id] = std::move(a);
  }
  return agents;
}

struct Daemon {
  explicit Daemon(int64_t count) : agents(fleet(count)) {}

  std::vector<HarnessStatus> tools = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()}),
                                      testing::signedInTool(Harness::codex, BillingPlan{PlanID::chatgpt()}),
                                      testing::signedInTool(Harness::cursor, std::nullopt), testing::signedInTool(Harness::opencode, std::nullopt)};
  Settings settings = [] {
    Settings s;
    s.apiKeyProviders = {Provider::anthropic};
    s.rulesText = "use codex for tests\nnever cursor for docs\nhard bugs in /home/ann/src/project-3 get opus\n"
                  "prefer claude for refactors\nrisky tasks get the strongest model";
    s.rules = RuleCompiler::compile(s.rulesText).rules;
    return s;
  }();
  RouterContext::Plans plans = {
      {"anthropic", PlanUsage{PlanID::claude(), {{"five_hour", 0.42, kNow + 3600}, {"seven_day", 0.7, kNow + 86400}},
                              Overage::rejected, false, kNow}},
      {"openai", PlanUsage{PlanID::chatgpt(), {{"five_hour", 0.1, kNow + 3600}}, Overage::unknown, false, kNow}}};
  RouterContext::Agents agents;
  AgentIndex index{agents};  // the daemon keeps it with its agents
  LearnedModel learned = [] {
    LearnedModel m;
    m.cells["debug"] = LearnedModel::Cell{2, 1, {{2, 40}, {3, 12}}, {{2, 9}, {3, 1}}};
    m.cells["debug@project-3"] = LearnedModel::Cell{1, 0, {{2, 8}}, {{2, 2}}};
    return m;
  }();
  RouterContext::Habits habits = {{folder(3), Harness::claudeCode}};

  RouterContext context() const {
    return {Shared<std::vector<HarnessStatus>>::borrowed(tools), Shared<Settings>::borrowed(settings),
            Shared<RouterContext::Plans>::borrowed(plans),      Shared<RouterContext::Agents>::borrowed(agents),
            Shared<LearnedModel>::borrowed(learned),            Shared<RouterContext::Habits>::borrowed(habits),
            kNow,                                               &index};
  }
};

Ask realisticAsk() {
  Ask ask;
  ask.text = "The login redirect loops forever when the session token expires; fix it in src/module3.ts "
             "and make sure the auth tests still pass";
  ask.workspace = folder(3);
  return ask;
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Per-call percentiles in microseconds, beside Google Benchmark's mean: of
// wall time, and of this thread's processor time ("_cpu"), which a machine
// shared with other work leaves nearly untouched.
template <class F>
void timed(benchmark::State& state, F call) {
  std::vector<double> micros, cpuMicros;
  for (auto _ : state) {
    const double cpuStart = threadCPU();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    cpuMicros.push_back((threadCPU() - cpuStart) * 1e6);
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  std::ranges::sort(micros);
  std::ranges::sort(cpuMicros);
  const auto at = [](const std::vector<double>& v, double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  state.counters["p50_us"] = at(micros, 0.50);
  state.counters["p99_us"] = at(micros, 0.99);
  state.counters["max_us"] = micros.back();
  state.counters["p50_cpu_us"] = at(cpuMicros, 0.50);
  state.counters["p99_cpu_us"] = at(cpuMicros, 0.99);
  state.counters["agents"] = static_cast<double>(state.range(0));
}

void TriageAndRoute(benchmark::State& state) {
  const Daemon daemon(state.range(0));
  const Ask ask = realisticAsk();
  timed(state, [&] {
    const Triage triage = HeuristicTriage::classify(ask.text, ask.attachments);
    return Router::route(ask, triage, daemon.context());
  });
}
BENCHMARK(TriageAndRoute)->Arg(200)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void RouteOnly(benchmark::State& state) {
  const Daemon daemon(state.range(0));
  const Ask ask = realisticAsk();
  const Triage triage = HeuristicTriage::classify(ask.text, ask.attachments);
  timed(state, [&] { return Router::route(ask, triage, daemon.context()); });
}
BENCHMARK(RouteOnly)->Arg(200)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// An explicit follow-up stops at the latest idle agent: no file memory.
void RouteFollowUp(benchmark::State& state) {
  const Daemon daemon(state.range(0));
  Ask ask = realisticAsk();
  ask.text = "still broken, the redirect loops again";
  const Triage triage = HeuristicTriage::classify(ask.text, ask.attachments);
  timed(state, [&] { return Router::route(ask, triage, daemon.context()); });
}
BENCHMARK(RouteFollowUp)->Arg(200)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// An agent of twelve turns ends one more: stamped, its last turn's files
// added. The daemon reads the agent into the index once per such event.
void IndexUpdate(benchmark::State& state) {
  Daemon daemon(state.range(0));
  Agent& agent = daemon.agents.begin()->second;
  Agent other = agent;
  other.turns.push_back(turn(other, kTurns));
  other.updatedAt = kNow;
  timed(state, [&] {
    // Turns in and out by a swap, so the index's work is all that is timed.
    std::swap(agent.turns, other.turns);
    std::swap(agent.updatedAt, other.updatedAt);
    daemon.index.update(agent.id, &agent);
    return daemon.index.size();
  });
}
BENCHMARK(IndexUpdate)->Arg(200)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The daemon makes the index once, at the first route after start-up.
void IndexBuild(benchmark::State& state) {
  const Daemon daemon(state.range(0));
  timed(state, [&] { return AgentIndex(daemon.agents).size(); });
}
BENCHMARK(IndexBuild)->Arg(200)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
