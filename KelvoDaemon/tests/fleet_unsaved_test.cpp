// Requests whose events the journal does not take (a full disk): each
// answers with a sentence saying why, and nothing of it stays, neither in
// the journal nor in the fleet's state, nor a process or a folder it made.
// What the daemon records on its own is held instead, shown to no client
// until it is written.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/onlooker.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "testing/routing.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTaskNotSaved = "Orvane couldn't save this task: the disk is full.";

std::string errorOf(const Reply& reply) {
  const auto* e = std::get_if<ReplyError>(&reply);
  return e ? e->message : "(no error)";
}

class Unsaved : public testing::FleetFixture {
 protected:
  Fleet& ready() {
    recorder_->script = "exec sleep 600";
    recorder_->clock = &clock_;
    backends_ = {recorder_};
    Fleet& fleet = open();
    fleet.harnesses = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()})};
    return fleet;
  }

  Reply ask(Ask a) {
    return onFleet([&]() -> async::awaitable<Reply> {
      auto awaited = co_await fleet_->ask(a);
      co_return awaited;
    });
  }
  Reply ask(std::string text, std::optional<AgentID> target = std::nullopt) {
    Ask a;
    a.text = std::move(text);
    a.target = std::move(target);
    return ask(std::move(a));
  }

  size_t workspaceCount() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(paths().workspaces(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  std::shared_ptr<testing::RecordingBackend> recorder_ = std::make_shared<testing::RecordingBackend>();
};

// A new task: its agent, its turn and its folder go, and its tool never
// starts (it starts once the journal has its start).
TEST_F(Unsaved, AnAskTheJournalDoesNotTakeLeavesNothingBehind) {
  Fleet& fleet = ready();
  const FleetState before = fleet.state;
  const auto kinds = testing::journalKinds(paths());
  {
    testing::FullJournal full(paths().journal());
    ASSERT_TRUE(full.armed());
    EXPECT_EQ(errorOf(ask("fix the login page")), kTaskNotSaved);
  }
  EXPECT_TRUE(recorder_->requests.empty()) << "a tool started for a task the journal did not take";
  EXPECT_EQ(fleet.state, before);
  EXPECT_TRUE(fleet.running.empty());
  EXPECT_TRUE(fleet.progress.empty());
  EXPECT_EQ(workspaceCount(), 0u) << "the task's folder stayed";
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(paths().root / "groups", ec) || ec) << "the unsaved turn's launch note stayed";
  EXPECT_EQ(testing::journalKinds(paths()), kinds);

  open();
  EXPECT_EQ(fleet_->state.agents.size(), 0u);
  // With room again the same ask goes through.
  fleet_->harnesses = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()})};
  const Reply again = ask("fix the login page");
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(again)) << errorOf(again);
  EXPECT_TRUE(fleet_->state.agents.begin()->second.running);
}

// Continuing an agent: its follow-up question stays open and no turn is added.
TEST_F(Unsaved, AContinuationTheJournalDoesNotTakeLeavesTheAgentAsItWas) {
  Fleet& fleet = ready();
  AgentID agent;
  onFleet([&]() -> async::awaitable<void> {
    agent = testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode), OriginKelvo{}, dir_.path().string());
    const TurnID turn = testing::queueTurn(fleet, agent);
    fleet.emit(EventTurnEnded{agent, turn, testing::sampleOutcome()});
    fleet.emit(EventQuestionOpened{Question(QuestionID::make(), agent, turn, QuestionKindAgentAsked{},
                                            UntrustedText("Which file?"), {ChoiceReply{}}, true, fleet.now())});
    co_return;
  });
  const FleetState before = fleet.state;
  (void)fleet.agentIndex();  // made now, so the dropped change must take its turn back out of it too
  {
    testing::FullJournal full(paths().journal());
    EXPECT_EQ(errorOf(ask("the one in src", agent)), kTaskNotSaved);
  }
  EXPECT_EQ(fleet.state, before);
  EXPECT_TRUE(fleet.agentIndex() == AgentIndex(fleet.state.agents));
  EXPECT_TRUE(fleet.running.empty());
  EXPECT_TRUE(testing::pumpUntil(ctx_, [&] {
    clock_.advance(async::seconds(1));
    std::error_code ec;
    return fs::is_empty(paths().root / "groups", ec) || ec;
  }));
}

// Every other request that changes something: the reply says the change
// was not saved and the state is exactly as before.
TEST_F(Unsaved, OtherRequestsTheJournalDoesNotTakeChangeNothing) {
  Fleet& fleet = ready();
  recorder_->script.clear();  // nothing runs: stop and remove settle pending work
  AgentID agent, other;
  QuestionID asked, answered;
  TurnID queued;
  onFleet([&]() -> async::awaitable<void> {
    agent = testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode));
    queued = testing::queueTurn(fleet, agent);
    asked = QuestionID::make();
    fleet.emit(EventQuestionOpened{Question(asked, agent, queued, QuestionKindAgentAsked{},
                                            UntrustedText("Which file?"), {ChoiceReply{}, ChoiceMarkDone{}}, true,
                                            fleet.now())});
    other = testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode));
    const TurnID turn = testing::queueTurn(fleet, other);
    answered = QuestionID::make();
    fleet.emit(EventQuestionOpened{Question(answered, other, turn, QuestionKindAgentAsked{},
                                            UntrustedText("Go on?"), {ChoiceReply{}, ChoiceMarkDone{}}, true,
                                            fleet.now())});
    co_return;
  });
  ASSERT_EQ(fleet.answer({answered, ChoiceMarkDone{}, std::nullopt}), Reply(ReplyOk{}));
  ASSERT_EQ(fleet.dispatches.size(), 1u);

  Settings changed = fleet.state.settings;
  changed.undoSeconds = 7;
  DiscoveredSession session;
  session.harness = Harness::claudeCode;
  session.ref = "0c1c3ab6-8f0e-4a55-9a73-2b1d8e0f4a11";
  session.workspace = dir_.path().string();
  session.title = UntrustedText("an old session");
  session.file = (dir_ / "session.jsonl").string();
  const struct {
    const char* name;
    std::function<Reply()> request;
    std::string_view sentence;
  } cases[] = {
      {"stop", [&] { return fleet.stop(agent); }, "Orvane couldn't save this change: the disk is full."},
      {"remove", [&] { return fleet.remove(agent); }, "Orvane couldn't save this change: the disk is full."},
      {"answer", [&] { return fleet.answer({asked, ChoiceMarkDone{}, std::nullopt}); },
       "Orvane couldn't save this answer: the disk is full."},
      {"undo", [&] { return fleet.undo(answered); }, "Orvane couldn't save this change: the disk is full."},
      {"settings", [&] { return fleet.settings(changed); }, "Orvane couldn't save this change: the disk is full."},
      {"override", [&] { return fleet.override(agent, testing::candidateOf(Harness::claudeCode)); },
       "Orvane couldn't save this change: the disk is full."},
      {"adopt", [&] { return fleet.adopt(session); }, "Orvane couldn't save this change: the disk is full."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FleetState before = fleet.state;
    Reply reply;
    {
      testing::FullJournal full(paths().journal());
      reply = onFleet([&]() -> async::awaitable<Reply> { co_return c.request(); });
    }
    EXPECT_EQ(errorOf(reply), c.sentence);
    EXPECT_EQ(fleet.state, before);
  }
  // The undo that was not saved left the answer to be carried out.
  EXPECT_EQ(fleet.dispatches.size(), 1u);
  EXPECT_TRUE(fleet.state.pending.contains(answered));
}

class Held : public Unsaved {
 protected:
  // Runs what is due now, moves the clock, and runs what became due.
  void advance(double seconds) {
    testing::drain(ctx_);
    clock_.advance(async::seconds(seconds));
    testing::drain(ctx_);
  }
  void onStrand(const std::function<void()>& body) {
    onFleet([&]() -> async::awaitable<void> {
      body();
      co_return;
    });
  }
  const TurnRecord& turnShown(const testing::Onlooker& onlooker, const AgentID& agent, const TurnID& turn) {
    for (const auto& t : onlooker.shown().agents.at(agent).turns)
      if (t.id == turn) return t;
    throw std::out_of_range("no such turn");
  }
};

// A continued turn whose tool does not start while the journal refuses:
// its end is held. Until it is written every client still sees the turn
// running, as the journal has it; once the disk takes it, the end goes out
// at the next try or with the next write, whichever comes first.
TEST_F(Held, AFailedStartsEndIsShownOnceWrittenAtTheNextTryOrWithTheNextWrite) {
  for (const bool byLaterWrite : {false, true}) {
    SCOPED_TRACE(byLaterWrite ? "a later write" : "the next try");
    Fleet& fleet = ready();
    AgentID agent;
    onStrand([&] {
      agent = testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode), OriginKelvo{}, dir_.path().string());
      const TurnID first = testing::queueTurn(fleet, agent);
      fleet.emit(EventSessionBound{agent, "sess-1"});
      fleet.emit(EventTurnEnded{agent, first, testing::sampleOutcome()});
    });
    std::optional<testing::Onlooker> onlooker(std::in_place, ctx_, fleet, dir_ / "s.sock");
    std::optional<testing::FullJournal> full;
    recorder_->script.clear();  // the tool does not start
    recorder_->onStart = [&] { full.emplace(paths().journal()); };

    const Reply asked = ask("and the settings page too", agent);
    ASSERT_TRUE(std::holds_alternative<ReplyAsked>(asked)) << errorOf(asked);
    ASSERT_TRUE(full && full->armed());
    const TurnID turn = fleet.state.agents.at(agent).turns.back().id;
    EXPECT_FALSE(fleet.state.agents.at(agent).running) << "the daemon knows the turn ended";
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet.journal().stuck(); }));
    EXPECT_EQ(onlooker->agree("held").agents.at(agent).running, turn) << "shown ended before it was saved";
    EXPECT_TRUE(fleet.holdsUnwritten());

    // A request meanwhile cannot be saved, as its change would follow.
    Settings changed = fleet.state.settings;
    changed.undoSeconds = 7;
    EXPECT_EQ(errorOf(onFleet([&]() -> async::awaitable<Reply> { co_return fleet.settings(changed); })),
              "Orvane couldn't save this change: the disk is full.");
    advance(fleet.unsavedRetrySeconds - 1);
    EXPECT_EQ(onlooker->agree("still held").agents.at(agent).running, turn);

    full.reset();
    if (byLaterWrite) {
      EXPECT_EQ(onFleet([&]() -> async::awaitable<Reply> { co_return fleet.settings(changed); }), Reply(ReplyOk{}));
      const auto kinds = testing::journalKinds(paths());
      EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
                (std::vector<std::string>{"turnEnded", "settingsChanged"}));
    } else {
      EXPECT_TRUE(fleet.holdsUnwritten()) << "written before its try";
      advance(1);
    }
    EXPECT_TRUE(testing::pumpUntil(ctx_, [&] { return !onlooker->shown().agents.at(agent).running; }));
    const FleetState last = onlooker->agree("written");
    EXPECT_FALSE(fleet.holdsUnwritten());
    const auto& outcome = turnShown(*onlooker, agent, turn).outcome;
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->summary.raw(), "Not started in this test.");

    onlooker.reset();
    EXPECT_EQ(open().state, last) << "a restart replays what was shown";
    fs::remove_all(paths().root);
    recorder_->requests.clear();
    recorder_->onStart = nullptr;
  }
}

// A final answer too long for the strand, refused: the turn still looks
// running everywhere until the answer is on disk, and the agent's next
// queued turn waits behind it; then both go out in order.
TEST_F(Held, ALongAnswerTheJournalRefusesIsShownWithTheNextTurnOnceWritten) {
  Fleet& fleet = ready();
  recorder_->script.clear();
  AgentID agent;
  TurnID turn, next;
  onStrand([&] {
    agent = testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode));
    turn = testing::queueTurn(fleet, agent);
    next = testing::queueTurn(fleet, agent, "then the docs");
    fleet.emit(EventTurnStarted{agent, turn});
    fleet.progress[turn] = Fleet::Progress{"", {}, fleet.now(), fleet.now()};
  });
  testing::Onlooker onlooker(ctx_, fleet, dir_ / "s.sock");
  std::string answer = "All done.";
  while (answer.size() <= Fleet::kWriteAside) answer += " The tests pass.";
  Finish finish;
  finish.status = TurnStatusSucceeded{};
  finish.text = answer;
  {
    testing::FullJournal full(paths().journal());
    onStrand([&] { fleet.finish(agent, turn, finish); });
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet.journal().stuck(); }));
    EXPECT_TRUE(testing::turnOf(fleet, agent, turn).outcome) << "the daemon goes on from it";
    const FleetState held = onlooker.agree("held");
    EXPECT_EQ(held.agents.at(agent).running, turn);
    EXPECT_TRUE(recorder_->requests.empty()) << "the next turn started before the end was saved";
    const uint64_t tries = fleet.journal().triesAside();
    advance(fleet.unsavedRetrySeconds);
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet.journal().triesAside() > tries; }));
    EXPECT_EQ(onlooker.agree("tried again").agents.at(agent).running, turn);
  }
  advance(fleet.unsavedRetrySeconds);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return turnShown(onlooker, agent, turn).outcome.has_value(); }));
  onlooker.agree("written");
  EXPECT_EQ(turnShown(onlooker, agent, turn).outcome->summary.raw(), UntrustedText(answer).raw());
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return turnShown(onlooker, agent, next).outcome.has_value(); }));
  EXPECT_EQ(recorder_->requests.size(), 1u) << "the next turn starts once the end is on disk";
  const auto kinds = testing::journalKinds(paths());
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
            (std::vector<std::string>{"turnEnded", "turnStarted", "turnEnded"}));
  const FleetState last = onlooker.agree("next turn");
  EXPECT_EQ(open().state, last);
}

}  // namespace
}  // namespace kelvo
