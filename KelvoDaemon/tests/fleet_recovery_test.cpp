#include <gtest/gtest.h>

#include <algorithm>

#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/held_work.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "testing/records.h"

namespace kelvo {
namespace {

const std::string kInterrupted =
    "Orvane stopped before this turn finished. Press O in the Inbox to open its folder and check where it got to.";

Question capQuestion(const QuestionID& id, const AgentID& agent, std::optional<TurnID> turn,
                     std::optional<double> resetsAt) {
  return Question(id, agent, std::move(turn), QuestionKindPlanCap{PlanID::claude(), resetsAt, Overage::rejected},
                  UntrustedText("Claude plan is at its limit"), {ChoiceWait{}, ChoiceCancel{}}, false, 1.7e9);
}

Event answered(const QuestionID& id, Choice choice) {
  return EventQuestionClosed{id, Answer{id, choice, std::nullopt}};
}

// A previous daemon's journal, then a new fleet over it and its recovery.
class FleetRecovery : public testing::FleetFixture {
 protected:
  void SetUp() override { open(); }

  AgentID addAgent(Candidate candidate = testing::sonnet()) {
    const AgentID id = AgentID::make();
    fleet_->emit(
        EventAgentCreated{Agent(id, "fix", std::move(candidate), "/home/me/app", OriginKelvo{}, fleet_->now())});
    return id;
  }
  TurnID route(const AgentID& agent) {
    const TurnID turn = TurnID::make();
    fleet_->emit(EventTurnRouted{agent, turn, "fix the crash", testing::sampleDecision()});
    return turn;
  }
  // Runs `body` on the fleet's strand to its end, as every fleet operation runs.
  template <class F>
  auto onStrand(F&& body) {
    return async::runUntilDone(
        ctx_, [&]() { return asio::co_spawn(fleet_->serial().strand(), std::forward<F>(body), async::use_awaitable); });
  }
  // Restarts over the journal written so far and recovers; the events recovery journalled.
  std::vector<Event> restartAndRecover() {
    const int64_t mark = open().state.seq;
    onStrand([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
    std::vector<Event> events;
    for (auto& e : Journal::read(paths().journal()))
      if (e.seq > mark) events.push_back(std::move(e.event));
    return events;
  }
  static bool endsTurn(const Event& event, const TurnID& turn) {
    const auto* ended = std::get_if<EventTurnEnded>(&event);
    return ended && ended->turn == turn;
  }
};

TEST_F(FleetRecovery, ARunningTurnEndsAsInterruptedOnTheAgentsCurrentModel) {
  const AgentID agent = addAgent();
  const TurnID turn = route(agent);
  fleet_->emit(EventTurnStarted{agent, turn});
  const Candidate codex{Harness::codex, ModelID("gpt-6-sol"), Effort::high, BillingPlan{PlanID::chatgpt()}};
  fleet_->emit(EventCandidateChanged{agent, codex, true});

  const auto events = restartAndRecover();
  const TurnOutcome outcome{TurnStatusFailed{kInterrupted},
                            UntrustedText(kInterrupted),
                            ModelID("gpt-6-sol"),
                            TokenUsage::zero,
                            0,
                            {},
                            0,
                            std::nullopt,
                            std::nullopt};
  EXPECT_EQ(events, (std::vector<Event>{EventTurnEnded{agent, turn, outcome}}));
  EXPECT_FALSE(fleet_->state.agents.at(agent).running);
}

TEST_F(FleetRecovery, PermissionQuestionsCloseUnansweredAndTheirQueuedAnswersAreDropped) {
  const AgentID agent = addAgent();
  const TurnID turn = route(agent);
  fleet_->emit(EventTurnStarted{agent, turn});
  const QuestionID permission = QuestionID::make(), asked = QuestionID::make();
  fleet_->emit(EventQuestionOpened{Question(permission, agent, turn, QuestionKindPermission{"Bash", "tu1"},
                                            UntrustedText("ls"), {ChoiceAllowOnce{}, ChoiceDeny{}}, false, 1.7e9)});
  fleet_->emit(EventQuestionOpened{Question(asked, agent, turn, QuestionKindAgentAsked{}, UntrustedText("Which one?"),
                                            {ChoiceReply{}}, true, 1.7e9)});
  fleet_->emit(EventAnswerQueued{PendingAnswer{Answer{permission, ChoiceAllowOnce{}, std::nullopt}, 1.7e9}});
  fleet_->emit(EventAnswerQueued{PendingAnswer{Answer{asked, ChoiceReply{}, "the left one"}, 1.7e9}});

  const auto events = restartAndRecover();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), Event(EventQuestionClosed{permission, std::nullopt}));
  EXPECT_FALSE(fleet_->state.pending.contains(permission));
  // The other queued answer is carried out, not dropped.
  EXPECT_EQ(std::count(events.begin(), events.end(), Event(EventQuestionClosed{asked, std::nullopt})), 0);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const Event& e) { return endsTurn(e, turn); }), 1);
}

// A turn waiting for its plan's reset is kept for its delayed start; the
// other agents are settled all the same.
TEST_F(FleetRecovery, ATurnWaitingForItsPlanIsNotEnded) {
  const AgentID waiting = addAgent(), busy = addAgent();
  const TurnID capped = route(waiting), running = route(busy);
  fleet_->emit(EventTurnStarted{busy, running});
  const QuestionID question = QuestionID::make();
  fleet_->emit(EventQuestionOpened{capQuestion(question, waiting, capped, fleet_->now() + 3600)});
  fleet_->emit(answered(question, ChoiceWait{}));

  const auto events = restartAndRecover();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const Event& e) { return endsTurn(e, capped); }), 0);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const Event& e) { return endsTurn(e, running); }), 1);
}

// Recovery takes the waiting turns from the replay's own pass over the
// journal: reading the file again would hold up every client on the strand
// for as long as a journal of months takes to read.
TEST_F(FleetRecovery, FindsTheWaitingTurnsWithoutReadingTheJournalAgain) {
  const AgentID agent = addAgent();
  const TurnID capped = route(agent);
  const QuestionID question = QuestionID::make();
  fleet_->emit(EventQuestionOpened{capQuestion(question, agent, capped, fleet_->now() + 3600)});
  fleet_->emit(answered(question, ChoiceWait{}));

  open();
  std::filesystem::rename(paths().journal(), dir_ / "moved.jsonl");  // nothing left to read at the path
  onStrand([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
  EXPECT_TRUE(fleet_->waits.contains(capped));
  EXPECT_FALSE(fleet_->state.agents.at(agent).turns.back().outcome);
}

// A "pay per token" answer still in its undo window at shutdown starts its
// turn during recovery; the start waits for the keyring, and recovery must
// not end that turn as interrupted meanwhile.
TEST_F(FleetRecovery, ATurnStartingOnItsKeyIsLeftToStart) {
  const AgentID agent = addAgent();
  const TurnID capped = route(agent);
  const QuestionID question = QuestionID::make();
  fleet_->emit(EventQuestionOpened{capQuestion(question, agent, capped, std::nullopt)});
  const Candidate perToken{Harness::codex, ModelID("gpt-6-sol"), Effort::high, BillingAPIKey{Provider::openai}};
  fleet_->emit(EventAnswerQueued{PendingAnswer{Answer{question, ChoicePayPerToken{perToken}, std::nullopt}, 1.7e9}});

  open();
  testing::HeldWork held;
  fleet_->offload = held.launcher();
  auto recovered = asio::co_spawn(fleet_->serial().strand(), fleet_->recover(), asio::use_future);
  testing::drain(ctx_);
  ASSERT_FALSE(held.jobs.empty());
  EXPECT_FALSE(fleet_->state.agents.at(agent).turns.back().outcome) << "left to its start";

  held.release();  // the key read (no keyring here), then the closing detection
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return testing::ready(recovered); }));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->state.agents.at(agent).turns.back().outcome.has_value(); }));
  const auto* failed = std::get_if<TurnStatusFailed>(&fleet_->state.agents.at(agent).turns.back().outcome->status);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "No OpenAI API key is saved in Orvane.");
}

TEST_F(FleetRecovery, DelayedStartsReadFromTheJournal) {
  const AgentID a("a");
  const TurnID t("t"), u("u");
  const QuestionID q("q"), r("r"), s("s");
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::map<TurnID, double> expected;
  };
  const Case cases[] = {
      {"answered wait", {EventQuestionOpened{capQuestion(q, a, t, 1800)}, answered(q, ChoiceWait{})}, {{t, 1800}}},
      {"started since",
       {EventQuestionOpened{capQuestion(q, a, t, 1800)}, answered(q, ChoiceWait{}), EventTurnStarted{a, t}},
       {}},
      {"ended since",
       {EventQuestionOpened{capQuestion(q, a, t, 1800)}, answered(q, ChoiceWait{}),
        EventTurnEnded{a, t, testing::sampleOutcome()}},
       {}},
      {"started before the answer",
       {EventTurnStarted{a, t}, EventQuestionOpened{capQuestion(q, a, t, 1800)}, answered(q, ChoiceWait{})},
       {{t, 1800}}},
      {"another answer",
       {EventQuestionOpened{capQuestion(q, a, t, 1800)}, answered(q, ChoiceCancel{}),
        EventQuestionClosed{q, std::nullopt}},
       {}},
      {"no reset time", {EventQuestionOpened{capQuestion(q, a, t, std::nullopt)}, answered(q, ChoiceWait{})}, {}},
      {"no turn", {EventQuestionOpened{capQuestion(q, a, std::nullopt, 1800)}, answered(q, ChoiceWait{})}, {}},
      {"not a cap question",
       {EventQuestionOpened{Question(q, a, t, QuestionKindAgentAsked{}, UntrustedText("?"), {ChoiceWait{}}, false, 0)},
        answered(q, ChoiceWait{})},
       {}},
      {"the later wait counts",
       {EventQuestionOpened{capQuestion(q, a, t, 1800)}, EventQuestionOpened{capQuestion(r, a, t, 3600)},
        EventQuestionOpened{capQuestion(s, a, u, 900)}, answered(r, ChoiceWait{}), answered(q, ChoiceWait{}),
        answered(s, ChoiceWait{})},
       {{t, 1800}, {u, 900}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir_ / ("journal-" + std::to_string(n++) + ".jsonl");
    Journal journal(path);
    for (const auto& e : c.events) journal.append(e, 1.7e9);
    EXPECT_EQ(Fleet::delayedStarts(path), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelvo
