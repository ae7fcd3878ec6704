// One pushed event through the app's model into the inbox's rows, with 5
// and with 500 items in the inbox: the rows are updated in place, so the
// list's own work per event is one removed or inserted row whatever the
// inbox holds. The events alternate between queuing and undoing the answer
// to the one open question, so its card leaves and comes back.
#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include "Orvane/app_model.h"
#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/tests/fed_model.h"
#include "testing/records.h"

namespace {

using namespace kelvo;

// One open question and `items - 1` unread results of three turns each.
FleetState inboxOf(int items) {
  FleetState state;
  for (int i = 0; i < items - 1; ++i) {
    Agent agent(AgentID("agent-" + std::to_string(i)), "task", testing::sonnet(), "/tmp", OriginKelvo{}, 1.7e9);
    for (int t = 0; t < 3; ++t) {
      TurnRecord turn = testing::sampleTurn(("turn-" + std::to_string(t)).c_str(), testing::sampleOutcome());
      *turn.endedAt += i;
      agent.turns.push_back(std::move(turn));
    }
    agent.unread = true;
    state.agents.emplace(agent.id, std::move(agent));
  }
  Agent asking(AgentID("asking"), "task", testing::sonnet(), "/tmp", OriginKelvo{}, 1.7e9);
  asking.openQuestion = QuestionID("q");
  state.agents.emplace(asking.id, asking);
  const Question question(QuestionID("q"), asking.id, std::nullopt, QuestionKindAgentAsked{}, UntrustedText("Which?"),
                          {ChoiceReply{}, ChoiceMarkDone{}}, true, 1.7e9);
  state.questions.emplace(question.id, question);
  state.seq = 1;
  return state;
}

void BM_PushedEventIntoTheInbox(benchmark::State& st) {
  const int items = static_cast<int>(st.range(0));
  orvane::fleet_testing::FedModel fed;
  orvane::AppModel& model = *fed.model;
  orvane::ManualClock& clock = fed.clock;
  orvane::InboxController inbox(model, clock, [](const std::string&) {});
  model.replaceState(inboxOf(items));
  if (inbox.rows().count() != items) st.SkipWithError("the inbox does not hold the items");

  int64_t seq = 1;
  for (auto _ : st) {
    ++seq;
    Event event = seq % 2 == 0
                      ? Event(EventAnswerQueued{PendingAnswer{Answer{QuestionID("q"), ChoiceMarkDone{}, std::nullopt}, 1.7e9}})
                      : Event(EventAnswerUndone{QuestionID("q")});
    model.apply(FrameEvent{Envelope{seq, 1.7e9, std::move(event)}});
  }
  benchmark::DoNotOptimize(inbox.rows().count());
}
BENCHMARK(BM_PushedEventIntoTheInbox)->Arg(5)->Arg(500);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
