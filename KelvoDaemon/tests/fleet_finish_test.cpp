#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents/turn_runner.h"
#include "KelvoDaemon/tests/held_work.h"
#include "KelvoDaemon/tests/turn_end_support.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::finishWith;

class Finishing : public testing::TurnEndFixture {};

TEST(AsksBack, ReadsTheLastLineAndTheSentenceBeforeTheLast) {
  struct Case {
    const char* text;
    bool asks;
  };
  const Case cases[] = {
      {"Done with the parser.\nShall I add tests?", true},
      {"All green.\n**Want me to open a PR?**", true},
      {"Ready.\n`Proceed with the rename?`  \n\n", true},
      {"(Anything else?)", true},
      {"Should I run the migration? Let me know.", true},
      {"I fixed it.\nWould you like a summary? Thanks", true},
      {"Is this okay? Done.", false},
      {"Let me know if you need anything.", false},
      {"Do you want the logs? I can also send screenshots. Thanks.", false},
      {"Should I stop", false},
      {"", false},
      {"Should I go on?\u2028Reply here.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Fleet::asksBack(c.text), c.asks) << c.text;
}

// Reads nothing and reports nothing: only a process to hold in `running`.
struct Silent final : StreamParser {
  std::vector<AgentSignal> consume(std::string_view) override { return {}; }
  std::vector<AgentSignal> end(int32_t, const std::string&) override { return {}; }
};

TEST_F(Finishing, LetsGoOfTheTurnAndFillsTheOutcomeFromProgress) {
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  fleet().running[turn] = TurnRunner::start(ctx_.get_executor(), {"/bin/sh", {"-c", "exit 0"}, {}, "/", std::nullopt, {}},
                                            std::make_unique<Silent>(), TurnTimings{&clock_});
  fleet().progress[turn].text = "Changed src/app.py.";
  fleet().progress[turn].files = {"src/app.py"};
  fleet().stalled.insert(turn);
  advance(1.5);

  Finish f = finishWith(TurnStatusSucceeded{}, "", std::nullopt);
  f.model.reset();
  f.permissionDenials = 2;
  f.reportedCostUSD = 0.5;
  finish(agent, turn, f);

  EXPECT_FALSE(fleet().running.contains(turn));
  EXPECT_FALSE(fleet().progress.contains(turn));
  EXPECT_FALSE(fleet().stalled.contains(turn));
  const TurnOutcome& outcome = *record(agent, turn).outcome;
  EXPECT_EQ(outcome.summary.raw(), "Changed src/app.py.");
  EXPECT_EQ(outcome.durationMs, 1500);
  EXPECT_EQ(outcome.model, testing::sonnet().model);
  EXPECT_EQ(outcome.filesChanged, (std::vector<std::string>{"src/app.py"}));
  EXPECT_EQ(outcome.permissionDenials, 2);
  EXPECT_EQ(outcome.reportedCostUSD, 0.5);
  ASSERT_TRUE(outcome.witness);
  EXPECT_EQ(outcome.witness->verdict, WitnessVerdict::confirmed);
  EXPECT_FALSE(agentOf(agent).running);
}

TEST_F(Finishing, SecretsInTheTextStayOutOfTheJournalButTheTextStillDecides) {
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  const int64_t before = mark();
  finish(agent, turn, finishWith(TurnStatusSucceeded{}, "Set ANTHROPIC_API_KEY=sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789.\nShall I commit?"));

  const auto ends = since<EventTurnEnded>(before);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].outcome.summary.raw().find("sk-ant"), std::string::npos);
  const auto asked = since<EventQuestionOpened>(before);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<QuestionKindAgentAsked>(asked[0]._0.kind));
  EXPECT_EQ(asked[0]._0.detail.raw().find("sk-ant"), std::string::npos);
}

TEST_F(Finishing, AStallIsReportedOnlyForATurnTheWatchStopped) {
  const std::string stallReason =
      "No output for 30 minutes and nothing running, so Orvane stopped it. Press O in the Inbox to open its folder and "
      "check where it got to.";
  struct Case {
    bool stalled;
    TurnStatus finished;
    TurnStatus reported;
  };
  const Case cases[] = {
      {true, TurnStatusStopped{}, TurnStatusFailed{stallReason}},
      {false, TurnStatusStopped{}, TurnStatusStopped{}},
      {true, TurnStatusSucceeded{}, TurnStatusSucceeded{}},
  };
  for (const auto& c : cases) {
    const AgentID agent = addAgent();
    const TurnID turn = runTurn(agent);
    if (c.stalled) fleet().stalled.insert(turn);
    finish(agent, turn, finishWith(c.finished, "Done."));
    EXPECT_EQ(record(agent, turn).outcome->status, c.reported);
    EXPECT_TRUE(fleet().stalled.empty());
  }
}

TEST_F(Finishing, AnAgentGoneMeanwhileJournalsNothingButIsStillLetGo) {
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  fleet().emit(EventAgentRemoved{agent});
  fleet().stalled.insert(turn);
  const int64_t before = mark();
  fleet().finish(agent, turn, finishWith(TurnStatusSucceeded{}, "Done."));  // nothing to start either
  EXPECT_TRUE(eventsSince(before).empty());
  EXPECT_TRUE(fleet().progress.empty());
  EXPECT_TRUE(fleet().stalled.empty());
}

TEST_F(Finishing, LearnsFromSuccessesAndFailuresOnlyWhenLearningIsOn) {
  struct Case {
    TurnStatus status;
    bool learning;
    const char* model;
    std::optional<Tier> counted;
  };
  const Case cases[] = {
      {TurnStatusSucceeded{}, true, "claude-sonnet-5-5", testing::sonnet().tier()},
      {TurnStatusFailed{"It broke."}, true, "claude-sonnet-5-5", testing::sonnet().tier()},
      {TurnStatusFailed{"It broke."}, true, "a-model-nobody-knows", Tier::standard},
      {TurnStatusStopped{}, true, "claude-sonnet-5-5", std::nullopt},
      {TurnStatusCapped{PlanID::claude(), std::nullopt}, true, "claude-sonnet-5-5", std::nullopt},
      {TurnStatusSucceeded{}, false, "claude-sonnet-5-5", std::nullopt},
  };
  for (const auto& c : cases) {
    Settings settings = fleet().state.settings;
    settings.learnedRouting = c.learning;
    fleet().emit(EventSettingsChanged{settings});
    fleet().learned = {};
    Candidate candidate = testing::sonnet();
    candidate.model = ModelID(c.model);
    const AgentID agent = addAgent(candidate, "/home/me/billing-api");
    finish(agent, runTurn(agent), finishWith(c.status, "Done."));

    const auto cell = fleet().learned.cells.find(LearnedModel::key(TaskKind::debug, std::string("/home/me/billing-api")));
    if (!c.counted) {
      EXPECT_TRUE(fleet().learned.cells.empty()) << c.model;
      continue;
    }
    ASSERT_NE(cell, fleet().learned.cells.end());
    const int tier = static_cast<int>(*c.counted);
    EXPECT_EQ(cell->second.runs.at(tier), 1);
    EXPECT_EQ(cell->second.fails.contains(tier), !isSuccess(c.status));
  }
}

TEST_F(Finishing, APerTokenAgentGoesBackToItsRoutedCandidateWhateverTheEnd) {
  for (TurnStatus status : std::vector<TurnStatus>{TurnStatusSucceeded{}, TurnStatusFailed{"ECONNRESET"}, TurnStatusStopped{}}) {
    const AgentID agent = addAgent();
    const TurnID turn = runTurn(agent);
    fleet().emit(EventCandidateChanged{agent, testing::perToken(), true});
    const int64_t before = mark();
    finish(agent, turn, finishWith(status, "Done."));

    const auto kinds = kindsSince(before);
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], "turnEnded");
    EXPECT_EQ(kinds[1], "candidateChanged");
    const auto changes = since<EventCandidateChanged>(before);
    EXPECT_EQ(changes[0].candidate, testing::sonnet());
    EXPECT_FALSE(changes[0].byUser);
    EXPECT_TRUE(fleet().waits.empty()) << "a per-token turn is never retried";
  }
}

TEST_F(Finishing, NetworkFailuresAreRetriedThreeTimesInARowWithGrowingDelays) {
  const AgentID agent = addAgent();
  TurnID turn = runTurn(agent);
  for (double delay : {20.0, 90.0, 300.0}) {
    const int64_t before = mark();
    finish(agent, turn, finishWith(TurnStatusFailed{"request failed: Error: ECONNRESET"}));

    const auto routed = since<EventTurnRouted>(before);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].ask, Fleet::continuePrompt);
    EXPECT_EQ(routed[0].decision, testing::sampleDecision());
    EXPECT_EQ(routed[0].retryOf, turn) << "a restart knows it by this";
    ASSERT_TRUE(fleet().waits.contains(routed[0].turn));
    advance(delay - 1);
    EXPECT_TRUE(fleet().waits.contains(routed[0].turn)) << delay;
    // The retry runs (set up here, so the delayed start finds it running
    // and leaves it) and fails the same way.
    turn = routed[0].turn;
    fleet().emit(EventTurnStarted{agent, turn});
    fleet().progress[turn] = Fleet::Progress{"", {}, fleet().now(), fleet().now()};
    advance(1);
    EXPECT_FALSE(fleet().waits.contains(turn)) << delay;
  }
  const int64_t before = mark();
  finish(agent, turn, finishWith(TurnStatusFailed{"getaddrinfo ENOTFOUND api"}));
  EXPECT_EQ(fleet().networkFailuresInARow(agent), 4);
  EXPECT_EQ(kindsSince(before), (std::vector<std::string>{"turnEnded"}));
  EXPECT_TRUE(fleet().waits.empty());
}

// A reply sent while the server refused the connection: the tool never
// read it, so its retry carries it again, as often as it is retried; a
// turn whose tool ran is continued instead.
TEST_F(Finishing, ARetryOfATurnThatNeverReachedItsToolCarriesItsOwnAsk) {
  const std::string reply = "Yes, add tests as well.";
  for (bool neverConnected : {true, false}) {
    const AgentID agent = addAgent();
    TurnID turn = runTurn(agent, reply);
    for (int retry = 0; retry < 2; ++retry) {
      const int64_t before = mark();
      Finish f = finishWith(TurnStatusFailed{"ssh: connect to host box port 22: Connection refused"});
      f.neverConnected = neverConnected;
      finish(agent, turn, f);
      const auto routed = since<EventTurnRouted>(before);
      ASSERT_EQ(routed.size(), 1u);
      EXPECT_EQ(routed[0].ask, neverConnected ? reply : std::string(Fleet::continuePrompt)) << neverConnected << retry;
      if (!neverConnected) break;
      turn = routed[0].turn;
      fleet().emit(EventTurnStarted{agent, turn});
      fleet().progress[turn] = Fleet::Progress{"", {}, fleet().now(), fleet().now()};
    }
  }
}

TEST_F(Finishing, ANetworkFailureWithAnotherTurnQueuedIsNotRetried) {
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  route(agent, "and then the docs");
  const int64_t before = mark();
  finish(agent, turn, finishWith(TurnStatusFailed{"socket hang up"}));
  EXPECT_EQ(kindsSince(before).at(0), "turnEnded");
  EXPECT_EQ(since<EventTurnRouted>(before).size(), 0u);
  EXPECT_TRUE(fleet().waits.empty());
}

TEST_F(Finishing, AClaimedEditThatDidNotHappenAsksForProofFirst) {
  const std::string text = "Updated `src/parser.rs` to handle tabs.\nShall I add tests?";
  {
    const AgentID agent = addAgent();
    const TurnID turn = runTurn(agent);
    const int64_t before = mark();
    finish(agent, turn, finishWith(TurnStatusSucceeded{}, text));
    const auto opened = since<EventQuestionOpened>(before);
    ASSERT_EQ(opened.size(), 1u);
    const Question& q = opened[0]._0;
    EXPECT_TRUE(std::holds_alternative<QuestionKindProofMissed>(q.kind));
    EXPECT_EQ(q.turn, turn);
    EXPECT_TRUE(q.allowsText);
    EXPECT_EQ(q.detail.raw(), Witness::fact({"src/parser.rs"}) + "\n\n" + text);
    ASSERT_EQ(q.options.size(), 2u);
    EXPECT_EQ(q.options[0].choice, Choice(ChoiceMarkDone{}));
    EXPECT_EQ(q.options[1].choice, Choice(ChoiceSendBack{}));
  }
  {  // Already a follow-up about those files: only the question it asks.
    const AgentID agent = addAgent();
    const TurnID turn = runTurn(agent, Witness::followUp({"src/parser.rs"}));
    const int64_t before = mark();
    finish(agent, turn, finishWith(TurnStatusSucceeded{}, text));
    const auto opened = since<EventQuestionOpened>(before);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<QuestionKindAgentAsked>(opened[0]._0.kind));
    EXPECT_EQ(opened[0]._0.detail.raw(), text);
    EXPECT_EQ(opened[0]._0.options[0].choice, Choice(ChoiceReply{}));
  }
}

// A tool whose output cannot tell every file it changed: the files it did
// tell still count, and a named file not among them opens no question.
TEST_F(Finishing, FilesTheOutputCannotTellAreNoMissedEdit) {
  struct Case {
    std::vector<std::string> files;
    WitnessVerdict verdict;
  };
  const Case cases[] = {{{}, WitnessVerdict::uncheckable}, {{"src/parser.rs"}, WitnessVerdict::confirmed}};
  for (const Case& c : cases) {
    const AgentID agent = addAgent();
    const TurnID turn = runTurn(agent, "Update src/parser.rs to handle tabs");
    fleet().progress[turn].files = c.files;
    Finish unknown = finishWith(TurnStatusSucceeded{}, "Done.");
    unknown.filesKnown = false;
    const int64_t before = mark();
    finish(agent, turn, unknown);
    EXPECT_TRUE(since<EventQuestionOpened>(before).empty());
    const TurnOutcome& outcome = *record(agent, turn).outcome;
    EXPECT_EQ(outcome.filesChanged, c.files);
    ASSERT_TRUE(outcome.witness);
    EXPECT_EQ(outcome.witness->verdict, c.verdict);
    // The same read over a complete account says the file was not edited.
    EXPECT_EQ(Fleet::readFinalText("Done.", "Update src/parser.rs to handle tabs", {}, true, true).witness->verdict,
              WitnessVerdict::missed);
  }
}

TEST_F(Finishing, ACappedTurnLeavesAContinuationHeldByItsQuestion) {
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  const int64_t before = mark();
  finish(agent, turn, finishWith(TurnStatusCapped{PlanID::claude(), fleet().now() + 7200}, "Usage limit reached."));
  EXPECT_EQ(kindsSince(before), (std::vector<std::string>{"turnEnded", "turnRouted", "questionOpened"}));
  const auto opened = since<EventQuestionOpened>(before);
  const auto routed = since<EventTurnRouted>(before);
  EXPECT_EQ(opened[0]._0.turn, routed[0].turn);
  EXPECT_TRUE(std::holds_alternative<TurnStatusCapped>(record(agent, turn).outcome->status));
}

// Longer than what the strand reads itself.
std::string longText(std::string_view head, std::string_view tail) {
  std::string text(head);
  while (text.size() <= Fleet::kFinalTextOnStrand) text += "Ran the suite again; 42 passed. ";
  return text + std::string(tail);
}

// A long final text is read on a thread of the fleet's own while the strand
// serves others, and ends the turn as the same text read on the strand: the
// same outcome and question, redacted, turnEnded first.
TEST_F(Finishing, ALongFinalTextIsReadAsideAndEndsTheTurnAsOnTheStrand) {
  const std::string secret = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> files;
    bool fromProgress;  // the text is the turn's latest, the finish has none
    bool aside;
  };
  const Case cases[] = {
      {"short, asks back", "Set GITHUB_TOKEN=" + secret + " in CI.\nShall I commit?", {}, false, false},
      {"long, asks back", longText("Set GITHUB_TOKEN=" + secret + " in CI.\n", "\nShall I commit?"), {}, false, true},
      {"long, from progress", longText("GITHUB_TOKEN=" + secret + "\n", "\nWant me to open a PR?"), {}, true, true},
      {"long, claims an edit it did not make", longText("Updated `src/parser.rs`; token=" + secret + "\n", ""), {}, false, true},
      {"long, claims an edit it made", longText("Updated `src/parser.rs`.\n", "Should I go on?"), {"src/parser.rs"}, false, true},
  };
  testing::HeldWork held;
  fleet().offload = held.launcher();
  for (const auto& c : cases) {
    // The same finish, on the strand and aside.
    std::vector<TurnOutcome> outcomes;
    std::vector<std::vector<Question>> questions;
    for (bool aside : {false, true}) {
      const AgentID agent = addAgent();
      const TurnID turn = runTurn(agent);
      fleet().progress[turn].files = c.files;
      if (c.fromProgress) fleet().progress[turn].text = c.text;
      const Finish f = finishWith(TurnStatusSucceeded{}, c.fromProgress ? "" : c.text);
      const int64_t before = mark();
      if (aside) {
        asio::co_spawn(fleet().serial().strand(), fleet().finishReadingAside(agent, turn, f), asio::detached);
        settle();
        EXPECT_EQ(held.jobs.size(), c.aside ? 1u : 0u) << c.name;
        if (c.aside) {
          EXPECT_TRUE(eventsSince(before).empty()) << c.name;
          EXPECT_TRUE(agentOf(agent).running) << c.name;
          // The strand is free meanwhile.
          EXPECT_TRUE(onFleet([&]() -> async::awaitable<bool> { co_return true; })) << c.name;
        }
        held.release();
        settle();
      } else {
        finish(agent, turn, f);
      }
      // A long outcome is written by the journal's thread.
      onFleet([&]() -> async::awaitable<bool> {
        co_await fleet().asideWritten();
        co_return true;
      });
      const auto kinds = kindsSince(before);
      ASSERT_FALSE(kinds.empty()) << c.name;
      EXPECT_EQ(kinds[0], "turnEnded") << c.name;
      EXPECT_FALSE(agentOf(agent).running) << c.name;
      EXPECT_FALSE(fleet().progress.contains(turn)) << c.name;
      ASSERT_TRUE(record(agent, turn).outcome) << c.name;
      outcomes.push_back(*record(agent, turn).outcome);
      std::vector<Question> opened;
      for (const auto& e : since<EventQuestionOpened>(before)) opened.push_back(e._0);
      questions.push_back(opened);
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << c.name;
    EXPECT_EQ(outcomes[1].summary.raw(), UntrustedText(c.text).raw()) << c.name;
    ASSERT_EQ(questions[0].size(), 1u) << c.name;
    ASSERT_EQ(questions[1].size(), 1u) << c.name;
    EXPECT_EQ(questions[0][0].kind, questions[1][0].kind) << c.name;
    EXPECT_EQ(questions[0][0].detail, questions[1][0].detail) << c.name;
    if (std::holds_alternative<QuestionKindAgentAsked>(questions[1][0].kind)) {
      EXPECT_EQ(questions[1][0].detail, outcomes[1].summary) << c.name;
    }
  }
  std::ifstream in(paths().journal());
  std::stringstream journal;
  journal << in.rdbuf();
  EXPECT_EQ(journal.str().find(secret), std::string::npos);
}

// A read made over other files than the turn's at its finish is made again.
TEST_F(Finishing, AReadOverOtherFilesIsMadeAgain) {
  const std::string text = "Updated `src/parser.rs`.";
  const AgentID agent = addAgent();
  const TurnID turn = runTurn(agent);
  fleet().progress[turn].files = {"src/parser.rs"};
  Fleet::FinalText stale = Fleet::readFinalText(text, "fix the crash", {}, true);
  ASSERT_EQ(stale.witness->verdict, WitnessVerdict::missed);
  fleet().finish(agent, turn, finishWith(TurnStatusSucceeded{}, ""), std::move(stale));
  const TurnOutcome& outcome = *record(agent, turn).outcome;
  EXPECT_EQ(outcome.summary.raw(), text);
  ASSERT_TRUE(outcome.witness);
  EXPECT_EQ(outcome.witness->verdict, WitnessVerdict::confirmed);
}

}  // namespace
}  // namespace kelvo
