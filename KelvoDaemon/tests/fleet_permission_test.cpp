/*
 * Checks how a tool's permission request becomes a question, waits, and comes back as a verdict.
 * request() starts the coroutine on the fleet's strand and returns a shared slot that stays empty
 * while the request waits, with an entry in the fleet's waiters. The verdict comes from an answer
 * once its two-second undo window has passed, or from the end of the turn. A request is refused at
 * once when its turn is not running or its question cannot be journalled. Tests move time by hand
 * with advance(), so they can look just before and just after a deadline.
 */
#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "KelvoDaemon/tests/turn_end_support.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

using testing::finishWith;

// The two refusals differ in their text alone, which is how the tests tell a user's no from the
// end of the turn.
const PermissionVerdict kAllowed{true, std::nullopt};
const PermissionVerdict kSaidNo{false, "The user said no in Orvane."};
const PermissionVerdict kTurnEnded{false, "The turn ended."};

class Permission : public testing::TurnEndFixture {
 protected:
  using Result = std::shared_ptr<std::optional<PermissionVerdict>>;

  // Sends the request as the approval server would and lets it reach its wait.
  Result request(const AgentID& agent, const TurnID& turn, std::string tool = "Bash",
                 std::optional<std::string> toolUseID = std::nullopt,
                 UntrustedText input = UntrustedText("rm -rf build")) {
    // Held by the test and by the detached coroutine, so it stays valid whichever lets go first.
    // Empty means no verdict yet.
    auto result = std::make_shared<std::optional<PermissionVerdict>>();
    PermissionAsk ask{agent, turn, std::move(tool), std::move(input), std::move(toolUseID)};
    // The ask is captured by value because the coroutine may still be waiting long after this call
    // has returned.
    asio::co_spawn(fleet().serial().strand(),
                   [f = &fleet(), ask, result]() -> async::awaitable<void> { *result = co_await f->permission(ask); },
                   asio::detached);
    // Spawning only queues the coroutine. Once this has run, the request has either been refused
    // or opened its question, and a test may look at both.
    settle();
    return result;
  }
  // The question the latest request opened.
  QuestionID asked() {
    // Takes in the opened questions from the start of the journal, so the newest is last. At least
    // one must have been opened: back() on an empty vector is undefined.
    const auto opened = since<EventQuestionOpened>(0);
    return opened.back()._0.id;
  }
};

TEST_F(Permission, ARequestOfNoRunningTurnIsRefusedAtOnce) {
  const AgentID agent = addAgent();
  const TurnID queued = route(agent);
  const AgentID other = addAgent();
  const TurnID othersTurn = runTurn(other);
  const PermissionVerdict refused{false, "No running Orvane turn matches this request."};
  struct Case {
    AgentID agent;
    TurnID turn;
  };
  // In turn: the right agent with a turn that is only queued, a running turn under another agent's
  // ID, and a running turn under an ID nobody has. The turn must be running and must belong to the
  // agent named.
  for (const Case& c : {Case{agent, queued}, Case{agent, othersTurn}, Case{AgentID::make(), othersTurn}}) {
    const int64_t before = mark();
    EXPECT_EQ(*request(c.agent, c.turn), refused);
    EXPECT_TRUE(eventsSince(before).empty());
  }
  EXPECT_TRUE(fleet().waiters.empty());
}

// The detail comes from a process of the agent's, which need not have
// redacted it: the question and the journal get it redacted all the same.
TEST_F(Permission, TheDetailIsRedactedBeforeItIsKept) {
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  // Read from JSON, the text keeps its key. The assertion below makes sure of that, since a text
  // already redacted here would let the test pass without proving anything.
  const auto unredacted = json::fromValue<UntrustedText>({{"raw", "export OPENAI_API_KEY=abcdef0123456789"}});
  ASSERT_EQ(unredacted.raw(), "export OPENAI_API_KEY=abcdef0123456789");
  request(agent, turn, "Bash", std::nullopt, unredacted);
  EXPECT_EQ(fleet().state.questions.at(asked()).detail.raw(), "export OPENAI_API_KEY=[redacted]");
  // Searches the whole file, so the key would be found in whichever event held it.
  EXPECT_EQ(testing::readFile(paths().journal()).find("abcdef0123456789"), std::string::npos);
}

// A question the journal did not take can never be answered: the request is
// refused at once and nothing waits for it.
TEST_F(Permission, AQuestionTheJournalDidNotTakeIsRefusedAndNothingWaits) {
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  // This has to follow runTurn(), whose own events must still be written. From here on the opening
  // of the question cannot be.
  breakJournal();
  const Result result = request(agent, turn);
  // Stops the test when there is no verdict, as the double dereference below would read an empty
  // optional.
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, (PermissionVerdict{false, "Orvane could not save this question, so it said no."}));
  EXPECT_TRUE(fleet().waiters.empty());
  EXPECT_TRUE(fleet().state.questions.empty());
}

TEST_F(Permission, OpensAQuestionWithSafeNamesAndWaitsForTheAnswer) {
  struct Case {
    std::string tool;
    std::optional<std::string> toolUseID;
    std::string shownTool;
    std::optional<std::string> shownID;
  };
  // Unsuitable characters are dropped, not replaced: "mcp__fs/write file" loses its slash and
  // space and becomes "mcp__fswritefile". From " / " nothing is left, so the name falls back to
  // "tool", while a missing ID stays missing.
  const Case cases[] = {
      {"mcp__fs/write file", "toolu_01 A/B", "mcp__fswritefile", "toolu_01AB"},
      {" / ", std::nullopt, "tool", std::nullopt},
  };
  for (const auto& c : cases) {
    const AgentID agent = addAgent();
    const TurnID turn = runTurn(agent);
    const Result result = request(agent, turn, c.tool, c.toolUseID);
    EXPECT_FALSE(*result);
    const Question& q = fleet().state.questions.at(asked());
    EXPECT_EQ(q.kind, QuestionKind(QuestionKindPermission{c.shownTool, c.shownID}));
    EXPECT_EQ(q.turn, turn);
    EXPECT_EQ(q.detail.raw(), "rm -rf build");
    EXPECT_FALSE(q.allowsText);
    ASSERT_EQ(q.options.size(), 2u);
    EXPECT_EQ(q.options[0].choice, Choice(ChoiceAllowOnce{}));
    EXPECT_EQ(q.options[1].choice, Choice(ChoiceDeny{}));
    // The waiter is keyed by the question and records the turn; at() throws if the request is not
    // waiting.
    EXPECT_EQ(fleet().waiters.at(q.id).turn, turn);
  }
}

TEST_F(Permission, TheAnswerResumesTheRequestWhenItsUndoWindowEnds) {
  struct Case {
    Choice choice;
    PermissionVerdict verdict;
  };
  for (const Case& c : {Case{ChoiceAllowOnce{}, kAllowed}, Case{ChoiceDeny{}, kSaidNo}}) {
    const AgentID agent = addAgent();
    const TurnID turn = runTurn(agent);
    const Result result = request(agent, turn);
    const QuestionID q = asked();
    EXPECT_EQ(fleet().answer({q, c.choice, std::nullopt}), Reply(ReplyOk{}));
    // 1.9 + 0.1 makes the two seconds of the undo window: the request still waits just before its
    // end and is resumed on it.
    advance(1.9);
    EXPECT_FALSE(*result);
    advance(0.1);
    EXPECT_EQ(*result, c.verdict);
    EXPECT_FALSE(fleet().waiters.contains(q));
    EXPECT_FALSE(fleet().state.questions.contains(q));
  }
}

TEST_F(Permission, AnUndoneAnswerKeepsTheRequestWaitingForANewOne) {
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  const Result result = request(agent, turn);
  const QuestionID q = asked();
  fleet().answer({q, ChoiceAllowOnce{}, std::nullopt});
  advance(1);
  EXPECT_EQ(fleet().undo(q), Reply(ReplyOk{}));
  // The undo came one second in. Five more seconds go well past the moment the first answer was
  // due, so it was really withdrawn and not just delayed.
  advance(5);
  EXPECT_FALSE(*result);
  fleet().answer({q, ChoiceDeny{}, std::nullopt});
  // The new answer gets a full undo window of its own.
  advance(2);
  EXPECT_EQ(*result, kSaidNo);
}

TEST_F(Permission, TwoRequestsOfOneTurnEachGetTheirOwnAnswer) {
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  const Result first = request(agent, turn, "Bash");
  // asked() gives the newest question, so each ID has to be taken before the next request is sent.
  const QuestionID q1 = asked();
  const Result second = request(agent, turn, "Edit");
  const QuestionID q2 = asked();
  ASSERT_EQ(fleet().waiters.size(), 2u);

  // Answered in the reverse order, so a verdict handed out by arrival instead of by question would
  // reach the wrong request.
  fleet().answer({q2, ChoiceDeny{}, std::nullopt});
  advance(2);
  EXPECT_FALSE(*first);
  EXPECT_EQ(*second, kSaidNo);
  fleet().answer({q1, ChoiceAllowOnce{}, std::nullopt});
  advance(2);
  EXPECT_EQ(*first, kAllowed);
}

TEST_F(Permission, TheTurnsEndReleasesItsRequestsAndDropsAnswersNotYetCarriedOut) {
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  const Result answered = request(agent, turn, "Bash");
  const QuestionID q = asked();
  const Result open = request(agent, turn, "Edit");
  fleet().answer({q, ChoiceAllowOnce{}, std::nullopt});
  // Halfway through the undo window: when the turn ends, one request has an answer on its way and
  // the other has none.
  advance(1);

  finish(agent, turn, finishWith(TurnStatusStopped{}));
  settle();
  // The allow that was still in its window does not win; both requests hear that the turn ended.
  EXPECT_EQ(*answered, kTurnEnded);
  EXPECT_EQ(*open, kTurnEnded);
  EXPECT_TRUE(fleet().waiters.empty());
  EXPECT_TRUE(fleet().dispatches.empty());
  EXPECT_TRUE(fleet().state.questions.empty());
  EXPECT_TRUE(fleet().state.pending.empty());
  const int64_t before = mark();
  advance(5);
  EXPECT_TRUE(eventsSince(before).empty()) << "the allowed answer is never carried out";
}

// The question can leave the state before the turn ends: a stop closes it,
// a removal takes the agent. The request must still not wait for ever.
TEST_F(Permission, ARequestWhoseQuestionIsAlreadyGoneIsReleasedWhenItsTurnEnds) {
  for (bool removed : {false, true}) {
    const AgentID agent = addAgent();
    const TurnID turn = runTurn(agent);
    const Result result = request(agent, turn);
    const QuestionID q = asked();
    // Either event takes the question out of the state but resumes nobody. The turn's end
    // therefore has to reach the request through its waiter, as there is no question left to lead
    // to it.
    if (removed)
      fleet().emit(EventAgentRemoved{agent});
    else
      fleet().emit(EventQuestionClosed{q, std::nullopt});
    finish(agent, turn, finishWith(TurnStatusStopped{}));
    settle();
    EXPECT_EQ(*result, kTurnEnded) << removed;
    EXPECT_TRUE(fleet().waiters.empty());
  }
}

TEST_F(Permission, ARequestWhoseCallerGaveUpKeepsWaitingForItsAnswer) {
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  auto result = std::make_shared<std::optional<PermissionVerdict>>();
  // The request is spawned by hand here, not through request(), so that a cancellation slot can be
  // bound to it. The signal has to outlive that binding.
  asio::cancellation_signal gaveUp;
  PermissionAsk ask{agent, turn, "Bash", UntrustedText("ls"), std::nullopt};
  asio::co_spawn(fleet().serial().strand(),
                 [f = &fleet(), ask, result]() -> async::awaitable<void> { *result = co_await f->permission(ask); },
                 asio::bind_cancellation_slot(gaveUp.slot(), asio::detached));
  settle();
  // Emitted on the strand so that it cannot run alongside the coroutine. Terminal is the kind a
  // spawned coroutine heeds by default, so a milder one would prove nothing.
  asio::post(fleet().serial().strand(), [&] { gaveUp.emit(asio::cancellation_type::terminal); });
  settle();
  EXPECT_FALSE(*result);
  ASSERT_EQ(fleet().waiters.size(), 1u);
  fleet().answer({fleet().waiters.begin()->first, ChoiceDeny{}, std::nullopt});
  advance(2);
  EXPECT_EQ(*result, kSaidNo);
}

}  // namespace
}  // namespace kelvo
