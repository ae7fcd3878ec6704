#pragma once
// A small fleet and a table of pushed frames over it, for the tests of the
// views that follow the model change by change (the inbox, the tray's menu,
// the strip): each plays the table through the model and checks after every
// frame that the view shows what a full recompute from the state shows.
// The fleet holds questions, unread results and working agents, with dates
// that fix their order; dates tie on purpose: two questions asked at once,
// two results ended at once, two agents working since the same moment.
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/fleet_state.h"
#include "KelvoCore/protocol.h"
#include "testing/records.h"

namespace orvane::fleet_testing {

using namespace kelvo;

inline constexpr double kNow = 1'700'000'000;

inline Agent agent(const std::string& id, const std::string& title, const std::string& workspace = "/tmp",
                   Origin origin = OriginKelvo{}) {
  return Agent(AgentID(id), title, kelvo::testing::sonnet(), workspace, std::move(origin), kNow - 3600);
}

class Fleet {
 public:
  // An open question of a new agent, asked `ago` seconds before kNow.
  Fleet& question(const std::string& id, std::vector<Choice> choices, double ago, bool allowsText = false,
                  QuestionKind kind = QuestionKindAgentAsked{}, const std::string& detail = "Which database?") {
    Agent a = agent("qa-" + id, "Asker " + id);
    a.openQuestion = QuestionID(id);
    a.running = TurnID("t-" + id);
    a.turns = {kelvo::testing::sampleTurn(("t-" + id).c_str(), std::nullopt)};
    const Question q(QuestionID(id), a.id, a.running, std::move(kind), UntrustedText(detail), choices, allowsText,
                     kNow - ago);
    state.agents[a.id] = a;
    state.questions[q.id] = q;
    return *this;
  }
  // An unread finished turn of a new agent, ended `ago` seconds before kNow.
  Fleet& result(const std::string& id, double ago, const std::string& summary = "Fixed it.",
                TurnStatus status = TurnStatusSucceeded{}, Origin origin = OriginKelvo{},
                const std::string& workspace = "/tmp") {
    Agent a = agent(id, "Result " + id, workspace, std::move(origin));
    TurnOutcome outcome = kelvo::testing::sampleOutcome(std::move(status));
    outcome.summary = UntrustedText(summary);
    TurnRecord turn = kelvo::testing::sampleTurn("t1", outcome);
    turn.endedAt = kNow - ago;
    a.turns = {turn};
    a.unread = true;
    a.updatedAt = kNow - ago;
    state.agents[a.id] = a;
    return *this;
  }
  Fleet& working(const std::string& id, double updatedAgo) {
    Agent a = agent(id, "Worker " + id);
    a.running = TurnID("t1");
    a.turns = {kelvo::testing::sampleTurn("t1", std::nullopt)};
    a.updatedAt = kNow - updatedAgo;
    state.agents[a.id] = a;
    return *this;
  }
  FleetState state;
};

// Where the frames start: two questions, two results, two working agents.
inline Fleet startingFleet() {
  Fleet fleet;
  fleet.question("q-a", {ChoiceAllowOnce{}, ChoiceMarkDone{}}, 100)
      .question("q-b", {ChoiceAllowOnce{}}, 100, false, QuestionKindPermission{"Bash", std::nullopt})
      .result("r-a", 50)
      .result("r-b", 50)
      .working("w-a", 30)
      .working("w-b", 30);
  return fleet;
}

struct PushedFrame {
  const char* what;
  ServerFrame frame;  // events carry seq 0: the test numbers them as it plays them
};

// Each frame touches a few agents of the starting fleet in one way.
inline std::vector<PushedFrame> pushedFrames() {
  auto question = [](const char* id, const char* agent, double ago, std::optional<TurnID> turn = std::nullopt) {
    return Question(QuestionID(id), AgentID(agent), std::move(turn), QuestionKindAgentAsked{}, UntrustedText("Which?"),
                    {ChoiceAllowOnce{}, ChoiceMarkDone{}}, false, kNow - ago);
  };
  auto queued = [](const char* id) {
    return EventAnswerQueued{PendingAnswer{Answer{QuestionID(id), ChoiceMarkDone{}, std::nullopt}, kNow + 5}};
  };
  auto ended = [](const char* agent, const char* turn) {
    return EventTurnEnded{AgentID(agent), TurnID(turn), kelvo::testing::sampleOutcome()};
  };
  auto on = [](double at, Event event) -> ServerFrame { return FrameEvent{Envelope{0, at, std::move(event)}}; };
  Agent ghost = agent("ghost", "Ghost");
  Agent replaced = agent("r-b", "Result r-b again");
  Agent renamed = agent("w-a", "Worker w-a & its <b>new</b> name");
  renamed.running = TurnID("t1");
  renamed.turns = {kelvo::testing::sampleTurn("t1", std::nullopt)};
  Settings settings;
  settings.undoSeconds = 9;
  PlanUsage usage;
  usage.plan = PlanID{Provider::anthropic, "Max"};
  usage.windows = {UsageWindow{"5h", 0.745, kNow + 7200}};
  return {
      {"a new idle agent", on(kNow, EventAgentCreated{agent("n1", "New")})},
      {"its turn is routed",
       on(kNow, EventTurnRouted{AgentID("n1"), TurnID("t1"), "go", kelvo::testing::sampleDecision()})},
      {"it starts working, first of its section", on(kNow + 1, EventTurnStarted{AgentID("n1"), TurnID("t1")})},
      {"its activity line changes in place", FrameActivity{AgentID("n1"), std::string("Reading files")}},
      {"a working agent moves up, tying with it", on(kNow + 1, EventSessionBound{AgentID("w-b"), "ref"})},
      {"it asks, tying with the two older questions",
       on(kNow + 2, EventQuestionOpened{question("q-n1", "n1", 100, TurnID("t1"))})},
      {"a queued answer hides the question", on(kNow + 2, queued("q-n1"))},
      {"undo brings it back", on(kNow + 2, EventAnswerUndone{QuestionID("q-n1")})},
      {"the first question is answered", on(kNow + 2, queued("q-a"))},
      {"the question closes: working again", on(kNow + 3, EventQuestionClosed{QuestionID("q-n1"), std::nullopt})},
      {"the turn ends at the time of two results", on(kNow - 50, ended("n1", "t1"))},
      {"seen, the result goes", on(kNow, EventAgentSeen{AgentID("n1")})},
      {"a question of an absent agent", on(kNow, EventQuestionOpened{question("q-ghost", "ghost", 10)})},
      {"its agent arrives", on(kNow, EventAgentCreated{ghost})},
      {"the question's id is reused by a working agent",
       on(kNow, EventQuestionOpened{question("q-ghost", "w-a", 200)})},
      {"a permission ends with its turn, leaving a result", on(kNow, ended("qa-q-b", "t-q-b"))},
      {"an unread result's agent is removed", on(kNow, EventAgentRemoved{AgentID("r-a")})},
      {"an asking agent with a queued answer is removed", on(kNow, EventAgentRemoved{AgentID("qa-q-a")})},
      {"settings change no agent", on(kNow, EventSettingsChanged{settings})},
      {"an agent record replaced, read", on(kNow, EventAgentCreated{replaced})},
      {"the last result is seen", on(kNow, EventAgentSeen{AgentID("qa-q-b")})},
      {"the last question closes: the inbox is empty",
       on(kNow, EventQuestionClosed{QuestionID("q-ghost"), std::nullopt})},
      {"a working agent finishes: a card again", on(kNow + 4, ended("w-b", "t1"))},
      {"a working agent's record is replaced under a new title", on(kNow + 5, EventAgentCreated{renamed})},
      {"a plan's usage changes no agent", on(kNow + 5, EventPlanUsage{usage})},
  };
}

}  // namespace orvane::fleet_testing
