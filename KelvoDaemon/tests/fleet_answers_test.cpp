/*
 * Exercises how a fleet takes an answer to an open question: what it refuses, how the answer waits
 * in state.pending until its undo window ends, and what each choice then does to the agent. Tests
 * that need a question get one from askedBack, or from CapAnswer, which holds a turn back behind a
 * plan-cap question. Time moves through advance, so a test decides whether an answer is still
 * waiting or has been carried out. A mark has to be taken before the step whose events are
 * examined, since kindsSince and since read from that point on.
 */
#include <gtest/gtest.h>

#include "KelvoDaemon/tests/turn_end_support.h"
#include "KelvoDaemon/tests/turn_support.h"

namespace kelvo {
namespace {

using testing::finishWith;

class Answering : public testing::TurnEndFixture {
 protected:
  // The event carries a whole Settings value, so the current one is copied and one field changed;
  // the other settings keep their values.
  void setUndoSeconds(double seconds) {
    Settings settings = fleet().state.settings;
    settings.undoSeconds = seconds;
    fleet().emit(EventSettingsChanged{settings});
  }
  // An agent whose ended turn asks something back.
  std::pair<AgentID, QuestionID> askedBack(QuestionKind kind = QuestionKindAgentAsked{},
                                           std::vector<Choice> choices = {ChoiceReply{}, ChoiceMarkDone{}}) {
    // The turn is ended before the question opens, so the question follows up on a finished turn
    // and holds none back.
    const AgentID agent = addAgent();
    const TurnID turn = route(agent);
    fleet().emit(EventTurnEnded{agent, turn, testing::sampleOutcome()});
    return {agent, openQuestion(agent, turn, std::move(kind), std::move(choices), true)};
  }
  // Returns a copy, so the answer can be inspected after its pending entry is gone. An empty
  // result means nothing waits: the question was not answered, or its answer was undone or carried
  // out.
  std::optional<Answer> queued(const QuestionID& q) {
    const auto found = fleet().state.pending.find(q);
    if (found == fleet().state.pending.end()) return std::nullopt;
    return found->second.answer;
  }
};

Reply error(const char* sentence) { return ReplyError{sentence}; }

TEST_F(Answering, RefusesWhatCannotBeAnswered) {
  const auto [agent, q] = askedBack();
  // The second question is answered and its window is still open, so answering it again meets
  // "Already answered." and not "That question is closed."
  const auto [other, answered] = askedBack();
  ASSERT_EQ(fleet().answer({answered, ChoiceMarkDone{}, std::nullopt}), Reply(ReplyOk{}));
  struct Case {
    Answer answer;
    Reply reply;
  };
  // Allow once fails because askedBack offers only reply and mark done by default. A reply of
  // nothing but white space counts as no text at all.
  const Case cases[] = {
      {{QuestionID::make(), ChoiceMarkDone{}, std::nullopt}, error("That question is closed.")},
      {{answered, ChoiceMarkDone{}, std::nullopt}, error("Already answered.")},
      {{q, ChoiceAllowOnce{}, std::nullopt}, error("That is not one of the choices.")},
      {{q, ChoiceReply{}, std::nullopt}, error("Type a reply first.")},
      {{q, ChoiceReply{}, " \n\t "}, error("Type a reply first.")},
  };
  const int64_t before = mark();
  for (const auto& c : cases) EXPECT_EQ(fleet().answer(c.answer), c.reply);
  EXPECT_TRUE(eventsSince(before).empty());
  // The one dispatch belongs to the answer accepted at the top; the five refusals scheduled none.
  EXPECT_EQ(fleet().dispatches.size(), 1u);
}

// Text is trimmed before it is kept, and text that trims to nothing is stored as none. A send back
// may therefore come without text, where a reply may not.
TEST_F(Answering, KeepsTextOnlyForAReplyOrASendBack) {
  struct Case {
    Choice choice;
    std::optional<std::string> text;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {ChoiceReply{}, "  yes, go on \n", "yes, go on"},
      {ChoiceMarkDone{}, "thanks", std::nullopt},
      {ChoiceSendBack{}, "   ", std::nullopt},
      {ChoiceSendBack{}, " edit main.rs ", "edit main.rs"},
  };
  for (const auto& c : cases) {
    // Each case needs its own question, because a question with a waiting answer refuses another.
    // All three choices are offered so that no case fails on its choice.
    const auto [agent, q] = askedBack(QuestionKindProofMissed{}, {ChoiceReply{}, ChoiceMarkDone{}, ChoiceSendBack{}});
    ASSERT_EQ(fleet().answer({q, c.choice, c.text}), Reply(ReplyOk{}));
    EXPECT_EQ(queued(q)->text, c.kept);
  }
}

TEST_F(Answering, AnUndoInsideTheWindowReopensTheQuestion) {
  const auto [agent, q] = askedBack();
  ASSERT_EQ(fleet().answer({q, ChoiceMarkDone{}, std::nullopt}), Reply(ReplyOk{}));
  // The default window is two seconds, so the undo after 1.5 seconds comes half a second before
  // the answer is due.
  EXPECT_DOUBLE_EQ(fleet().state.pending.at(q).dispatchAt, fleet().now() + 2);
  advance(1.5);
  const int64_t before = mark();
  EXPECT_EQ(fleet().undo(q), Reply(ReplyOk{}));
  EXPECT_EQ(kindsSince(before), (std::vector<std::string>{"answerUndone"}));
  EXPECT_TRUE(fleet().dispatches.empty());
  // This passes the old due time by 4.5 seconds, which would show a dispatch that outlived the
  // undo.
  advance(5);
  EXPECT_TRUE(fleet().state.questions.contains(q)) << "the undone answer is never carried out";
  EXPECT_EQ(fleet().undo(q), error("Too late to undo."));

  // An undone question takes a fresh answer with a full window of its own. Reaching the due time
  // exactly, two seconds on, is enough to carry it out.
  EXPECT_EQ(fleet().answer({q, ChoiceMarkDone{}, std::nullopt}), Reply(ReplyOk{}));
  advance(2);
  EXPECT_FALSE(fleet().state.questions.contains(q));
  EXPECT_EQ(fleet().undo(q), error("Too late to undo."));
}

// Even a window of zero does not close the question inside the answer call: the caller has its
// reply first, and the closing events appear once settle has let the waiting work run.
TEST_F(Answering, WithNoUndoWindowTheAnswerIsCarriedOutAfterTheReply) {
  setUndoSeconds(0);
  const auto [agent, q] = askedBack();
  const int64_t before = mark();
  ASSERT_EQ(fleet().answer({q, ChoiceMarkDone{}, std::nullopt}), Reply(ReplyOk{}));
  EXPECT_EQ(kindsSince(before), (std::vector<std::string>{"answerQueued"}));
  settle();
  EXPECT_EQ(kindsSince(before), (std::vector<std::string>{"answerQueued", "questionClosed", "agentSeen"}));
}

TEST_F(Answering, AnAnswerRestoredFromTheJournalCannotBeUndone) {
  const auto [agent, q] = askedBack();
  fleet().answer({q, ChoiceMarkDone{}, std::nullopt});
  // No time has passed, so the window would still be open by the clock. The refusal comes from the
  // answer having been restored, not from its age.
  Fleet& again = open();
  EXPECT_TRUE(again.state.pending.contains(q));
  EXPECT_EQ(again.undo(q), error("Too late to undo."));
}

// The first question is open but unanswered and the second id is unknown. Dispatch has to find a
// pending entry before it acts, or a late call could close a question nobody answered.
TEST_F(Answering, DispatchOfAnAnswerNoLongerPendingDoesNothing) {
  const auto [agent, q] = askedBack();
  const int64_t before = mark();
  fleet().dispatch(q);
  fleet().dispatch(QuestionID::make());
  EXPECT_TRUE(eventsSince(before).empty());
}

TEST_F(Answering, MarkDoneMarksTheAgentSeenAndAReplyGoesBackToIt) {
  struct Case {
    QuestionKind kind;
    Answer answer;
    bool seen;  // otherwise the text goes the ask road as the agent's next turn
  };
  // The question id in each answer stays empty here, because it exists only once askedBack has run
  // in the loop.
  const Case cases[] = {
      {QuestionKindAgentAsked{}, {{}, ChoiceMarkDone{}, "ok"}, true},
      {QuestionKindAgentAsked{}, {{}, ChoiceReply{}, "Yes, add tests."}, false},
      {QuestionKindProofMissed{}, {{}, ChoiceMarkDone{}, std::nullopt}, true},
      {QuestionKindProofMissed{}, {{}, ChoiceSendBack{}, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    auto [agent, q] = askedBack(c.kind, {ChoiceReply{}, ChoiceMarkDone{}, ChoiceSendBack{}});
    Answer answer = c.answer;
    answer.question = q;
    ASSERT_EQ(fleet().answer(answer), Reply(ReplyOk{}));
    // The mark follows the answer, which leaves answerQueued out and makes questionClosed the
    // first event seen.
    const int64_t before = mark();
    advance(2);
    const auto kinds = kindsSince(before);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds[0], "questionClosed");
    EXPECT_EQ(since<EventQuestionClosed>(before).at(0).answer->choice, c.answer.choice);
    EXPECT_EQ(since<EventAgentSeen>(before).size(), c.seen ? 1u : 0u);
  }
}

// A failed journal write must leave nothing in memory either. Otherwise an answer could be carried
// out that a restart knows nothing about.
TEST_F(Answering, AnAnswerTheJournalDidNotTakeIsAnErrorAndNothingWaits) {
  const auto [agent, q] = askedBack();
  breakJournal();
  EXPECT_EQ(fleet().answer({q, ChoiceMarkDone{}, std::nullopt}), error("Orvane couldn't save this answer: its journal has run out of numbers."));
  EXPECT_TRUE(fleet().dispatches.empty());
  EXPECT_FALSE(fleet().state.pending.contains(q));
}

// A reply the ask road refuses (here: the agent's folder is gone) does not
// vanish: it is kept on the agent as a turn that failed with the refusal.
TEST_F(Answering, AReplyThatCannotBeAskedEndsAsAFailedTurnOfTheAgent) {
  const auto [agent, q] = askedBack();
  // Kept as a copy to compare at the end: the refused reply must leave the agent's candidate as it
  // was.
  const Candidate before = agentOf(agent).candidate;
  ASSERT_EQ(fleet().answer({q, ChoiceReply{}, "Yes, add tests."}), Reply(ReplyOk{}));
  advance(2);
  // A copy: clang 14 (the coroutine check's parser) cannot capture a structured binding.
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&, id = agent] { return agentOf(id).turns.size() == 2; }));
  const TurnRecord& failed = agentOf(agent).turns.back();
  EXPECT_EQ(failed.ask, "Yes, add tests.");
  ASSERT_TRUE(failed.outcome);
  EXPECT_EQ(failed.outcome->status, TurnStatus(TurnStatusFailed{"That folder does not exist."}));
  EXPECT_EQ(agentOf(agent).candidate, before);
}

// Starts each test with a routed turn that waits on a plan-cap question, whose plan resets an hour
// after the fixture's clock.
class CapAnswer : public Answering {
 protected:
  // A continuation turn held back by its plan-cap question.
  void SetUp() override {
    // The base set-up runs first, since addAgent and route work on the fixture it prepares.
    Answering::SetUp();
    agent = addAgent();
    turn = route(agent, std::string(Fleet::continuePrompt));
    question = openQuestion(agent, turn, QuestionKindPlanCap{PlanID::claude(), resetsAt, Overage::unknown},
                            {ChoiceSwitchTo{codex}, ChoiceWait{}, ChoiceCancel{}});
  }
  void answerWith(Choice choice) {
    ASSERT_EQ(fleet().answer({question, std::move(choice), std::nullopt}), Reply(ReplyOk{}));
    // Marking between the answer and the two-second window means that events since before begin
    // with the question's closing.
    before = mark();
    advance(2);
  }
  const double resetsAt = clock_.now() + 3600;
  const Candidate codex{Harness::codex, ModelID("gpt-5.5-codex"), Effort::high, BillingPlan{PlanID::chatgpt()}};
  AgentID agent;
  TurnID turn;
  QuestionID question;
  int64_t before = 0;
};

// Index 0 is the closing of the question, so the change of candidate comes straight after it,
// ahead of anything the turn's start records.
TEST_F(CapAnswer, SwitchingMovesTheAgentBeforeTheTurnStarts) {
  answerWith(ChoiceSwitchTo{codex});
  EXPECT_EQ(kindsSince(before).at(1), "candidateChanged");
  const auto changed = since<EventCandidateChanged>(before).at(0);
  EXPECT_EQ(changed.candidate, codex);
  EXPECT_TRUE(changed.byUser);
  EXPECT_EQ(agentOf(agent).candidate, codex);
}

TEST_F(CapAnswer, WaitingStartsTheTurnHalfAMinuteAfterTheReset) {
  answerWith(ChoiceWait{});
  ASSERT_TRUE(fleet().waits.contains(turn));
  // answerWith has already used 2 seconds of the 3600, so this brings the clock to 29 seconds
  // after the reset. One second more reaches the 30 at which the wait ends.
  advance(3600 - 2 + 29);
  EXPECT_TRUE(fleet().waits.contains(turn));
  advance(1);
  EXPECT_FALSE(fleet().waits.contains(turn)) << "the held-back turn has been handed to start";
}

// The turn never ran, yet it gets a full outcome: no duration, zero usage, no witness, and a model
// although no tool reported one.
TEST_F(CapAnswer, CancellingEndsTheHeldBackTurnAsStopped) {
  answerWith(ChoiceCancel{});
  EXPECT_EQ(kindsSince(before), (std::vector<std::string>{"questionClosed", "turnEnded"}));
  const TurnOutcome& outcome = *record(agent, turn).outcome;
  EXPECT_EQ(outcome.status, TurnStatus(TurnStatusStopped{}));
  EXPECT_EQ(outcome.summary.raw(), "Stopped.");
  EXPECT_EQ(outcome.durationMs, 0);
  EXPECT_EQ(outcome.model, testing::sonnet().model);
  EXPECT_EQ(outcome.usage, TokenUsage::zero);
  EXPECT_FALSE(outcome.witness);
}

}  // namespace
}  // namespace kelvo
