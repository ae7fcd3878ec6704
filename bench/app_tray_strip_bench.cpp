// One pushed event through the app's model into the status item (icon, tool
// tip, menu) and into the heads-up strip, with 5 and with 500 agents in the
// fleet. The fleet mixes every phase (a fifth of it working, so the menu
// lists a hundred agents at 500); the events open and close a question of
// one working agent, so each changes the count in the icon, the menu's
// working line and agents, and one mark of the strip. The quiet events bind
// a session to that agent: it changes, and nothing shown does.
#include <QApplication>

#include <benchmark/benchmark.h>

#include <string>

#include "Orvane/app_model.h"
#include "Orvane/strip/hud_controller.h"
#include "Orvane/tests/fed_model.h"
#include "Orvane/tray/status_item.h"
#include "testing/records.h"

namespace {

using namespace kelvo;

constexpr double kNow = 1.7e9;

// `agents` agents, each fifth in one phase; "toggled" works and is the
// one whose question comes and goes.
FleetState fleetOf(int agents) {
  FleetState state;
  for (int i = 0; i < agents; ++i) {
    const std::string id = i == 0 ? std::string("toggled") : "agent-" + std::to_string(i);
    Agent a(AgentID(id), "Task " + std::to_string(i), testing::sonnet(), "/tmp", OriginKelvo{}, kNow - i);
    switch (i % 5) {
      case 0:
        a.running = TurnID("t");
        a.turns.push_back(testing::sampleTurn("t", std::nullopt));
        break;
      case 1: {
        a.running = TurnID("t");
        a.turns.push_back(testing::sampleTurn("t", std::nullopt));
        const Question q(QuestionID("q-" + id), a.id, a.running, QuestionKindAgentAsked{}, UntrustedText("Which?"),
                         {ChoiceReply{}, ChoiceMarkDone{}}, true, kNow - i);
        a.openQuestion = q.id;
        state.questions.emplace(q.id, q);
        break;
      }
      case 2:
      case 3: {
        const TurnStatus status = i % 5 == 2 ? TurnStatus(TurnStatusSucceeded{}) : TurnStatus(TurnStatusFailed{"broke"});
        a.unread = true;
        a.turns.push_back(testing::sampleTurn("t", testing::sampleOutcome(status)));
        break;
      }
      default:
        break;
    }
    state.agents.emplace(a.id, std::move(a));
  }
  state.seq = 1;
  return state;
}

Event toggle(int64_t seq) {
  if (seq % 2 == 0) {
    return EventQuestionOpened{Question(QuestionID("q-toggled"), AgentID("toggled"), TurnID("t"),
                                        QuestionKindAgentAsked{}, UntrustedText("Which?"),
                                        {ChoiceReply{}, ChoiceMarkDone{}}, true, kNow)};
  }
  return EventQuestionClosed{QuestionID("q-toggled"), std::nullopt};
}

struct Rig : orvane::fleet_testing::FedModel {

  void play(benchmark::State& st) {
    const bool quiet = st.range(1) != 0;
    int64_t seq = 1;
    for (auto _ : st) {
      ++seq;
      const double at = kNow + static_cast<double>(seq);
      model->apply(FrameEvent{quiet ? Envelope{seq, at, EventSessionBound{AgentID("toggled"), "ref"}}
                                    : Envelope{seq, kNow, toggle(seq)}});
    }
  }
};

void BM_PushedEventIntoTheStatusItem(benchmark::State& st) {
  const int agents = static_cast<int>(st.range(0));
  Rig rig;
  orvane::StatusItem::Options options;
  options.now = [] { return kNow; };
  orvane::StatusItem item(*rig.model, options);
  rig.model->replaceState(fleetOf(agents));
  if (item.items().size() < 9) st.SkipWithError("the menu is missing its entries");
  rig.play(st);
  benchmark::DoNotOptimize(item.items().size());
}
BENCHMARK(BM_PushedEventIntoTheStatusItem)->ArgsProduct({{5, 500}, {0, 1}})->ArgNames({"agents", "quiet"});

void strip(benchmark::State& st, bool byChange) {
  const int agents = static_cast<int>(st.range(0));
  Rig rig;
  orvane::HUDController hud;
  QObject::connect(rig.model.get(), &orvane::AppModel::stateChanged, &hud, [&](const kelvo::FleetChange& change) {
    if (byChange)
      hud.follow(rig.model->state(), change);
    else
      hud.update(rig.model->state().sortedAgents());
  });
  rig.model->replaceState(fleetOf(agents));
  if (hud.view().marks().empty()) st.SkipWithError("the strip shows no marks");
  rig.play(st);
  benchmark::DoNotOptimize(hud.view().marks().size());
}

// Following the model's changes.
void BM_PushedEventIntoTheStrip(benchmark::State& st) { strip(st, true); }
BENCHMARK(BM_PushedEventIntoTheStrip)->ArgsProduct({{5, 500}, {0, 1}})->ArgNames({"agents", "quiet"});

// Sorting the whole fleet on each event, for comparison.
void BM_PushedEventIntoTheStripFromTheWholeFleet(benchmark::State& st) { strip(st, false); }
BENCHMARK(BM_PushedEventIntoTheStripFromTheWholeFleet)->ArgsProduct({{5, 500}, {0, 1}})->ArgNames({"agents", "quiet"});

}  // namespace

int main(int argc, char** argv) {
  // Widgets need a platform; without a display the offscreen one serves.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // The offscreen platform warns on every raise of the strip.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
