/*
 * Checks what a new fleet does with the turns, questions and queued answers that an earlier one
 * left in its journal. A test emits the events of the past, then restartAndRecover() opens a new
 * fleet over the same data root, runs recover() and returns the events that added. Unfinished
 * turns with nothing to wait for end as interrupted. Turns held by a plan's reset, a network
 * retry, a queued answer or an open cap question are kept, and the fleet's waits hold those with a
 * delayed start. The later tests add a recording backend, so that they can follow a kept turn to
 * its run.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/held_work.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "testing/records.h"

namespace kelvo {
namespace {

// Compared word for word, both as the reason of the failure and as the turn's summary.
const std::string kInterrupted =
    "Orvane stopped before this turn finished. Press O in the Inbox to open its folder and check where it got to.";
// A shell line that prints one successful result and exits, so a turn started on the recording
// backend ends by itself.
const std::string kSucceeds =
    R"(printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"Done.","duration_ms":5}')";

// The turn and the reset time are optional because a wait without either one gives no delayed
// start, which the journal cases below check.
Question capQuestion(const QuestionID& id, const AgentID& agent, std::optional<TurnID> turn,
                     std::optional<double> resetsAt) {
  return Question(id, agent, std::move(turn), QuestionKindPlanCap{PlanID::claude(), resetsAt, Overage::rejected},
                  UntrustedText("Claude plan is at its limit"), {ChoiceWait{}, ChoiceCancel{}}, false, 1.7e9);
}

// A close that carries an answer means the answer was carried out. A close with nullopt, as
// recovery writes for a permission question, means nobody's choice took effect.
Event answered(const QuestionID& id, Choice choice) {
  return EventQuestionClosed{id, Answer{id, choice, std::nullopt}};
}

// A previous daemon's journal, then a new fleet over it and its recovery.
class FleetRecovery : public testing::FleetFixture {
 protected:
  // The fleet is open before a test body starts, so tests can emit at once. Anything the fleet is
  // given at creation must be set before this runs.
  void SetUp() override { open(); }

  // The default workspace is just a path in the journal. Tests that let a tool run pass the
  // temporary folder instead, which exists.
  AgentID addAgent(Candidate candidate = testing::sonnet(), std::string workspace = "/home/me/app") {
    const AgentID id = AgentID::make();
    fleet_->emit(
        EventAgentCreated{Agent(id, "fix", std::move(candidate), std::move(workspace), OriginKelvo{}, fleet_->now())});
    return id;
  }
  // Leaves the turn routed but not started; a test that wants it running emits the start itself.
  TurnID route(const AgentID& agent, std::string ask = "fix the crash") {
    const TurnID turn = TurnID::make();
    fleet_->emit(EventTurnRouted{agent, turn, std::move(ask), testing::sampleDecision()});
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
    // open() has replayed the old journal when it returns, so this is the last number of the past
    // and recovery's events get higher ones. Taken after recover(), the mark would hide them all.
    const int64_t mark = open().state.seq;
    onStrand([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
    std::vector<Event> events;
    // Read from the file and not from the state, so what counts is what was really journalled.
    for (auto& e : Journal::read(paths().journal()))
      if (e.seq > mark) events.push_back(std::move(e.event));
    return events;
  }
  static bool endsTurn(const Event& event, const TurnID& turn) {
    const auto* ended = std::get_if<EventTurnEnded>(&event);
    return ended && ended->turn == turn;
  }
  // Returns a list, not a single outcome, so that a turn ended twice shows up as a size of 2.
  static std::vector<TurnOutcome> endsOf(const std::vector<Event>& events, const TurnID& turn) {
    std::vector<TurnOutcome> out;
    for (const auto& e : events)
      if (endsTurn(e, turn)) out.push_back(std::get<EventTurnEnded>(e).outcome);
    return out;
  }
  // restartAndRecover() gives the events up to the moment recovery returned. This reads the
  // journal as it stands at the call, so it also has what resumed turns wrote afterwards.
  std::vector<Event> journalSince(int64_t seq) {
    std::vector<Event> events;
    for (auto& e : Journal::read(paths().journal()))
      if (e.seq > seq) events.push_back(std::move(e.event));
    return events;
  }
  // Lets every due task run, then moves the clock on and lets those run.
  void advance(double seconds) {
    // Tasks already queued must run before the clock moves: a timer they set after the move would
    // count from the later time and come due too late.
    testing::drain(ctx_);
    clock_.advance(async::seconds(seconds));
    testing::drain(ctx_);
  }
};

TEST_F(FleetRecovery, ARunningTurnEndsAsInterruptedOnTheAgentsCurrentModel) {
  const AgentID agent = addAgent();
  const TurnID turn = route(agent);
  fleet_->emit(EventTurnStarted{agent, turn});
  const Candidate codex{Harness::codex, ModelID("gpt-6-sol"), Effort::high, BillingPlan{PlanID::chatgpt()}};
  // The agent changes model while its turn runs, so the outcome has to name the new model and not
  // the one the turn began with.
  fleet_->emit(EventCandidateChanged{agent, codex, true});

  const auto events = restartAndRecover();
  // The run's figures were lost with the old fleet, so usage and the other numbers are zero and
  // the optional fields are empty.
  const TurnOutcome outcome{TurnStatusFailed{kInterrupted},
                            UntrustedText(kInterrupted),
                            ModelID("gpt-6-sol"),
                            TokenUsage::zero,
                            0,
                            {},
                            0,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt};
  // The whole list is compared, so recovery may add this one event and nothing else.
  EXPECT_EQ(events, (std::vector<Event>{EventTurnEnded{agent, turn, outcome}}));
  EXPECT_FALSE(fleet_->state.agents.at(agent).running);
}

// A turn queued behind the running one never reached its tool: its folder
// holds nothing of it, so it says it did not start. Neither counts against
// the agent's tool.
TEST_F(FleetRecovery, AQueuedTurnSaysItDidNotStart) {
  const AgentID agent = addAgent();
  const TurnID running = route(agent);
  fleet_->emit(EventTurnStarted{agent, running});
  const TurnID queued = route(agent, "then add tests");

  const auto events = restartAndRecover();
  const auto ranEnds = endsOf(events, running);
  const auto queuedEnds = endsOf(events, queued);
  // An assertion, because the checks below index the first element. It also shows that the turn
  // ended exactly once.
  ASSERT_EQ(ranEnds.size(), 1u);
  ASSERT_EQ(queuedEnds.size(), 1u);
  EXPECT_EQ(ranEnds[0].status, TurnStatus(TurnStatusFailed{kInterrupted}));
  EXPECT_EQ(queuedEnds[0].status, TurnStatus(TurnStatusFailed{"Orvane stopped before this turn started."}));
  EXPECT_EQ(queuedEnds[0].summary, UntrustedText("Orvane stopped before this turn started."));
  // interrupted() has to hold for both sentences, the one for a started turn and the one for a
  // turn that never started.
  EXPECT_TRUE(ranEnds[0].interrupted());
  EXPECT_TRUE(queuedEnds[0].interrupted());
}

TEST_F(FleetRecovery, PermissionQuestionsCloseUnansweredAndTheirQueuedAnswersAreDropped) {
  const AgentID agent = addAgent();
  const TurnID turn = route(agent);
  fleet_->emit(EventTurnStarted{agent, turn});
  // Two questions of one turn, each with an answer still queued. They differ in kind, and that
  // decides what becomes of the answer.
  const QuestionID permission = QuestionID::make(), asked = QuestionID::make();
  fleet_->emit(EventQuestionOpened{Question(permission, agent, turn, QuestionKindPermission{"Bash", "tu1"},
                                            UntrustedText("ls"), {ChoiceAllowOnce{}, ChoiceDeny{}}, false, 1.7e9)});
  fleet_->emit(EventQuestionOpened{Question(asked, agent, turn, QuestionKindAgentAsked{}, UntrustedText("Which one?"),
                                            {ChoiceReply{}}, true, 1.7e9)});
  fleet_->emit(EventAnswerQueued{PendingAnswer{Answer{permission, ChoiceAllowOnce{}, std::nullopt}, 1.7e9}});
  fleet_->emit(EventAnswerQueued{PendingAnswer{Answer{asked, ChoiceReply{}, "the left one"}, 1.7e9}});

  const auto events = restartAndRecover();
  ASSERT_FALSE(events.empty());
  // The close comes before any other event and carries no answer, although an allow was queued:
  // the process that asked belonged to the earlier fleet.
  EXPECT_EQ(events.front(), Event(EventQuestionClosed{permission, std::nullopt}));
  EXPECT_FALSE(fleet_->state.pending.contains(permission));
  // The other queued answer is carried out, not dropped.
  EXPECT_EQ(std::count(events.begin(), events.end(), Event(EventQuestionClosed{asked, std::nullopt})), 0);
  // The turn had started, so it still ends, and just once even with two questions attached to it.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const Event& e) { return endsTurn(e, turn); }), 1);
}

// A turn waiting for its plan's reset is kept for its delayed start; the
// other agents are settled all the same.
TEST_F(FleetRecovery, ATurnWaitingForItsPlanIsNotEnded) {
  const AgentID waiting = addAgent(), busy = addAgent();
  const TurnID capped = route(waiting), running = route(busy);
  fleet_->emit(EventTurnStarted{busy, running});
  const QuestionID question = QuestionID::make();
  // The reset is an hour ahead on the fleet's clock, which the restart does not move, so the wait
  // is still on when recovery runs.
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
  // The rename has to fall between the replay in open() and recover(): earlier, the replay itself
  // would find no turns. The fleet's open descriptor stays valid, since a rename does not touch
  // it.
  std::filesystem::rename(paths().journal(), dir_ / "moved.jsonl");  // nothing left to read at the path
  onStrand([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
  // Holds only if the replay had already noted the wait. A second read by path would find no file
  // and lose it.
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
  // With no reset time there is no delayed start to keep this turn, so the queued answer alone
  // must protect it.
  fleet_->emit(EventQuestionOpened{capQuestion(question, agent, capped, std::nullopt)});
  const Candidate perToken{Harness::codex, ModelID("gpt-6-sol"), Effort::high, BillingAPIKey{Provider::openai}};
  fleet_->emit(EventAnswerQueued{PendingAnswer{Answer{question, ChoicePayPerToken{perToken}, std::nullopt}, 1.7e9}});

  // Reopened by hand because recovery has to be looked at halfway. The two hooks belong to the new
  // fleet, so they are set after open() and before recover() starts.
  open();
  testing::HeldWork held;
  fleet_->offload = held.launcher();
  fleet_->readKey = [](Provider) { return Secrets::Reading{}; };  // the keyring holds no key
  // With use_future the call returns at once, and the test can look at the state while the key
  // read is still held back.
  auto recovered = asio::co_spawn(fleet_->serial().strand(), fleet_->recover(), asio::use_future);
  testing::drain(ctx_);
  // A held job shows that recovery has got as far as handing out work. Without it, the missing
  // outcome below could just mean that nothing had run yet.
  ASSERT_FALSE(held.jobs.empty());
  EXPECT_FALSE(fleet_->state.agents.at(agent).turns.back().outcome) << "left to its start";

  held.release();  // the key read, then the closing detection
  // The end of recovery and the end of the turn are waited for separately, as the turn may fail
  // only after recover() has returned.
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return testing::ready(recovered); }));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->state.agents.at(agent).turns.back().outcome.has_value(); }));
  const auto* failed = std::get_if<TurnStatusFailed>(&fleet_->state.agents.at(agent).turns.back().outcome->status);
  ASSERT_TRUE(failed);
  // The reason is the missing key and not an interruption, so the turn really got as far as its
  // start.
  EXPECT_EQ(failed->reason, "No OpenAI API key is saved in Orvane.");
}

TEST_F(FleetRecovery, DelayedStartsReadFromTheJournal) {
  const AgentID a("a");
  const TurnID t("t"), u("u");
  const QuestionID q("q"), r("r"), s("s");
  // A turn is expected when a cap question that names both a turn and a reset time was closed with
  // a wait, and the turn neither started nor ended after that. The order of the events in a row
  // therefore matters: a start before the answer does not cancel the wait.
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::map<TurnID, double> expected;
  };
  // In the last row r, with 3600, is answered before q, with 1800, so t gets 1800: the later
  // answer wins, not the question opened later nor the larger time. Turn u keeps its own 900.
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
    // Each case gets a file of its own, since events left by an earlier case would be read as part
    // of the next.
    const auto path = dir_ / ("journal-" + std::to_string(n++) + ".jsonl");
    Journal journal(path);
    for (const auto& e : c.events) journal.append(e, 1.7e9);
    EXPECT_EQ(Fleet::delayedStarts(path), c.expected) << c.name;
  }
}

// An answer to a plan-cap question still inside its undo window when the
// daemon stopped: the turn it held back is settled by the answer alone.
class QueuedCapAnswer : public FleetRecovery {
 protected:
  void SetUp() override {
    // The recorder has to be in `backends_` before the base SetUp(), which opens the fleet and
    // hands it the list as it is then.
    recorder_->script = kSucceeds;
    backends_ = {recorder_};
    FleetRecovery::SetUp();
  }
  // The continuation turn a cap left behind, its question answered with
  // `choice` a second before the daemon stopped.
  std::pair<AgentID, TurnID> heldBack(const Choice& choice) {
    const AgentID agent = addAgent(testing::sonnet(), dir_.path().string());
    // Two turns are needed: this one ran into the cap and has ended, while the continuation routed
    // after it has not started and is the one the question holds back.
    const TurnID capped = route(agent);
    fleet_->emit(EventTurnStarted{agent, capped});
    fleet_->emit(EventTurnEnded{agent, capped, testing::sampleOutcome(TurnStatusCapped{PlanID::claude(), resetsAt})});
    const TurnID turn = route(agent, std::string(Fleet::continuePrompt));
    const QuestionID question = QuestionID::make();
    fleet_->emit(EventQuestionOpened{Question(question, agent, turn,
                                              QuestionKindPlanCap{PlanID::claude(), resetsAt, Overage::rejected},
                                              UntrustedText("Claude plan reached its limit"),
                                              {ChoiceSwitchTo{codex}, ChoiceWait{}, ChoicePayPerToken{perToken}},
                                              false, fleet_->now())});
    // The time given is one second ahead and the clock stands still over a restart, so recovery
    // finds the answer still queued.
    fleet_->emit(EventAnswerQueued{PendingAnswer{Answer{question, choice, std::nullopt}, fleet_->now() + 1}});
    return {agent, turn};
  }
  bool ended(const AgentID& agent, const TurnID& turn) {
    return testing::turnOf(*fleet_, agent, turn).outcome.has_value();
  }

  // The same recorder goes to each fleet the test opens, so its list of requests lives on across a
  // restart.
  std::shared_ptr<testing::RecordingBackend> recorder_ = std::make_shared<testing::RecordingBackend>();
  // An hour after the clock's time at construction. This relies on clock_ being in a base class,
  // which is built before this member.
  const double resetsAt = clock_.now() + 3600;
  const Candidate codex{Harness::codex, ModelID("gpt-5.5-codex"), Effort::high, BillingPlan{PlanID::chatgpt()}};
  // Billed to a key nobody here has saved: without a keyring the start
  // fails with its own sentence, with one the turn runs. Either way once.
  const Candidate perToken{Harness::claudeCode, ModelID("claude-sonnet-5-5"), Effort::high,
                           BillingAPIKey{Provider::openrouter}};
};

TEST_F(QueuedCapAnswer, SwitchingOrPayingRunsTheHeldBackTurnOnce) {
  const auto [switched, switchedTurn] = heldBack(ChoiceSwitchTo{codex});
  const auto [paid, paidTurn] = heldBack(ChoicePayPerToken{perToken});
  // Taken before the restart, so that journalSince() covers recovery as well as the runs that
  // follow it.
  const int64_t mark = fleet_->state.seq;
  restartAndRecover();
  // The clock is not moved in this test, so the answers are carried out by recovery itself and not
  // by a timer coming due. The turns may end after recovery has returned, hence the pumping.
  ASSERT_TRUE(
      testing::pumpUntil(ctx_, [&, switched = switched, switchedTurn = switchedTurn, paid = paid, paidTurn = paidTurn] {
        return ended(switched, switchedTurn) && ended(paid, paidTurn);
      }));
  const auto events = journalSince(mark);

  const auto switchedEnds = endsOf(events, switchedTurn);
  ASSERT_EQ(switchedEnds.size(), 1u);
  EXPECT_TRUE(isSuccess(switchedEnds[0].status)) << "it ran on the new candidate to its end";
  // The request already names the new candidate, so the switch took effect before the turn was
  // started.
  EXPECT_EQ(recorder_->requests.at(0).candidate, codex);

  const auto paidEnds = endsOf(events, paidTurn);
  ASSERT_EQ(paidEnds.size(), 1u);
  // Success is not asked for, as the outcome depends on whether a keyring is there. What counts is
  // that the turn was settled by its own start and not cut off by recovery.
  EXPECT_FALSE(paidEnds[0].interrupted());
  // A second change would mean that the answer was carried out twice.
  EXPECT_EQ(std::count(events.begin(), events.end(), Event(EventCandidateChanged{paid, perToken, true})), 1);
}

TEST_F(QueuedCapAnswer, WaitingStartsTheHeldBackTurnAfterTheReset) {
  const auto [agent, turn] = heldBack(ChoiceWait{});
  const auto events = restartAndRecover();
  EXPECT_TRUE(endsOf(events, turn).empty()) << "a waiting turn is not interrupted";
  ASSERT_TRUE(fleet_->waits.contains(turn));
  // The start comes 30 seconds after the reset: 3600 + 29 is one second short, so nothing has run,
  // and the next second brings it.
  advance(3600 + 29);
  EXPECT_TRUE(recorder_->requests.empty());
  advance(1);
  ASSERT_EQ(recorder_->requests.size(), 1u);
  EXPECT_EQ(recorder_->requests[0].turn, turn);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&, agent = agent, turn = turn] { return ended(agent, turn); }));
  EXPECT_TRUE(isSuccess(testing::turnOf(*fleet_, agent, turn).outcome->status));
}

// A retry waiting at the restart runs after its delay whatever it carries:
// a reply's own words (the tool never read them), or the continuation,
// which an older journal's retry is known by alone. A reply that is no
// retry is not.
TEST_F(QueuedCapAnswer, ANetworkRetryIsArmedAgainAndRunsAfterItsDelay) {
  const std::string reply = "Yes, add tests as well.";
  // The first row is known as a retry by its link to the failed turn, the second by its
  // continuation prompt alone. The third has neither, so recovery ends it like any other
  // unfinished turn.
  const struct {
    std::string ask;
    bool marked;
    bool retried;
  } cases[] = {
      {reply, true, true},
      {std::string(Fleet::continuePrompt), false, true},
      {reply, false, false},
  };
  for (const auto& c : cases) {
    // The recorder keeps its list from row to row, and the checks below expect this row's request
    // to be the first.
    recorder_->requests.clear();
    const AgentID agent = addAgent(testing::sonnet(), dir_.path().string());
    fleet_->emit(EventSessionBound{agent, "5f0c2a61-3d7e-4b8a-9c1d-2e4f6a8b0c1d"});
    const TurnID failed = route(agent, reply);
    // The failed turn has an outcome of its own, so recovery has just the retry after it to decide
    // on.
    fleet_->emit(EventTurnEnded{agent, failed, testing::sampleOutcome(TurnStatusFailed{"Error: ECONNRESET"})});
    const TurnID retry = TurnID::make();
    // The last field links the retry to the turn it repeats; the unmarked rows leave it empty.
    fleet_->emit(EventTurnRouted{agent, retry, c.ask, testing::sampleDecision(),
                                 c.marked ? std::optional<TurnID>(failed) : std::nullopt});

    const auto events = restartAndRecover();
    // Holds both ways: a retry must have no end in the journal, and a plain reply must have one.
    EXPECT_EQ(endsOf(events, retry).empty(), c.retried) << c.ask;
    if (!c.retried) continue;
    ASSERT_TRUE(fleet_->waits.contains(retry)) << c.ask;
    // The delay is 20 seconds: nothing is sent after 19, and one more second starts the turn.
    advance(19);
    EXPECT_TRUE(recorder_->requests.empty());
    advance(1);
    ASSERT_EQ(recorder_->requests.size(), 1u);
    EXPECT_EQ(recorder_->requests[0].turn, retry);
    // The turn's own words are sent. A reply replaced by the continuation prompt would be lost, as
    // the tool never read it.
    EXPECT_EQ(recorder_->requests[0].prompt, c.ask);
    // Waits for the end so that this turn is not still running when the next row restarts the
    // fleet.
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(agent, retry); }));
  }
}

TEST_F(QueuedCapAnswer, ATurnBehindAnOpenCapQuestionIsLeftAsItIs) {
  const AgentID agent = addAgent(testing::sonnet(), dir_.path().string());
  const TurnID turn = route(agent, std::string(Fleet::continuePrompt));
  const QuestionID question = QuestionID::make();
  // Opened but not answered, unlike the questions heldBack() leaves: the choice is still the
  // user's.
  fleet_->emit(EventQuestionOpened{capQuestion(question, agent, turn, resetsAt)});

  const auto events = restartAndRecover();
  // Not one event may be added. An end for the turn or a close for the question would take the
  // choice away.
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(fleet_->state.questions.contains(question));
  // The question has a reset time, but nobody chose to wait for it, so no start is planned.
  EXPECT_FALSE(fleet_->waits.contains(turn));
  // Lets anything recovery may have queued run first; otherwise a start still on its way would go
  // unseen by the check below.
  testing::drain(ctx_);
  EXPECT_TRUE(recorder_->requests.empty());
}

}  // namespace
}  // namespace kelvo
