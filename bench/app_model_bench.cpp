// The mirror's cost per pushed event must not grow with the fleet: one
// `turnEnded` folded into the app's model, with its property notifications,
// for 20 and for 2,000 agents of 12 turns each. The second argument is how
// many agents the events name: the few that run (8), or every agent in
// turn, which also measures a cold cache for each event.
#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include "Orvane/app_model.h"
#include "Orvane/tests/fed_model.h"
#include "testing/records.h"

namespace {

using namespace kelvo;

FleetState fleetOf(int agents) {
  FleetState state;
  for (int i = 0; i < agents; ++i) {
    Agent agent(AgentID("agent-" + std::to_string(i)), "task", testing::sonnet(), "/tmp", OriginKelvo{}, 1.7e9);
    for (int t = 0; t < 12; ++t) {
      TurnRecord turn = testing::sampleTurn(("turn-" + std::to_string(t)).c_str(), testing::sampleOutcome());
      if (t == 11) turn.outcome.reset();
      agent.turns.push_back(std::move(turn));
    }
    agent.running = agent.turns.back().id;
    state.agents.emplace(agent.id, std::move(agent));
  }
  state.seq = 1;
  return state;
}

void BM_TurnEndedInTheMirror(benchmark::State& st) {
  const int agents = static_cast<int>(st.range(0));
  const int named = static_cast<int>(st.range(1));
  orvane::fleet_testing::FedModel fed;
  orvane::AppModel& model = *fed.model;
  int64_t notified = 0;
  QObject::connect(&model, &orvane::AppModel::stateChanged, [&] { ++notified; });
  QObject::connect(&model, &orvane::AppModel::activityChanged, [&] { ++notified; });
  model.onAttention = [&](const Agent&, bool) { ++notified; };
  model.replaceState(fleetOf(agents));

  // Frames built ahead, outside the timing; each ends some agent's last turn.
  std::vector<ServerFrame> frames;
  int64_t seq = 1;
  for (auto _ : st) {
    if (frames.empty()) {
      st.PauseTiming();
      for (int i = 0; i < 4096; ++i) {
        // Spread over the fleet, so the named agents are not neighbours.
        const int k = static_cast<int>((seq + i) % named) * (agents / named);
        frames.push_back(FrameEvent{Envelope{seq + 1 + i, 1.7e9,
                                             EventTurnEnded{AgentID("agent-" + std::to_string(k)), TurnID("turn-11"),
                                                            testing::sampleOutcome()}}});
      }
      seq += 4096;
      std::reverse(frames.begin(), frames.end());
      st.ResumeTiming();
    }
    model.apply(std::move(frames.back()));
    frames.pop_back();
  }
  benchmark::DoNotOptimize(notified);
}
BENCHMARK(BM_TurnEndedInTheMirror)->Args({20, 8})->Args({2000, 8})->Args({20, 20})->Args({2000, 2000});

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
