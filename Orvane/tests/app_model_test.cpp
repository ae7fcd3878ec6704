// The model's session and operations against a daemon played by the test
// (testing/fake_daemon.h), with supervision faked and time on a manual
// clock: retries, polls, the notice and the toast move only when the test
// advances the clock.
#include "Orvane/app_model.h"

#include <QSignalSpy>

#include <atomic>

#include <gtest/gtest.h>

#include "Orvane/tests/support/model_services.h"
#include "testing/fake_daemon.h"
#include "testing/records.h"

namespace orvane {
namespace {

using namespace kelvo;
using kelvo::testing::FakeDaemon;

// Supervision without a real helper: ensure() records the pass and answers with the outcome held
// at that moment, so a test steers the next pass by changing the fields here.
class FakeSupervision final : public Supervision {
 public:
  int passes = 0;
  HelperOutcome outcome = HelperOutcome::WhileOpen{};
  // Runs inside ensure() before the outcome is returned, so a hook can bring the daemon up, or
  // change the outcome, in time for that same pass.
  std::function<void()> onPass;
  std::vector<std::string> calls;  // "pass", "allow"
  // Becomes the outcome when openLoginItems() runs, as if the user had allowed the helper; while
  // empty, the outcome stays as it was.
  std::optional<HelperOutcome> afterAllowing;

  Task<HelperOutcome> ensure() override {
    ++passes;
    calls.push_back("pass");
    if (onPass) onPass();
    co_return outcome;
  }
  Task<void> openLoginItems() override {
    calls.push_back("allow");
    if (afterAllowing) outcome = *afterAllowing;
    co_return;
  }
};

class RecordingAnnouncer final : public Announcer {
 public:
  std::vector<QString> said;
  void announce(const QString& text) override { said.push_back(text); }
};

Agent agentNamed(const char* id) {
  return Agent(AgentID(id), id, kelvo::testing::sonnet(), "/tmp", OriginKelvo{}, 1'700'000'000);
}

Envelope envelope(int64_t seq, Event event) { return Envelope{seq, 1'700'000'000.0 + seq, std::move(event)}; }

class AppModelTest : public ::testing::Test, public testing::ModelServices<ManualClock, RecordingAnnouncer> {
 protected:
  AppModelTest() { makeModel(); }

  // Replaces the model with a new one built on the fixture's current fields. The old model goes
  // first, and the supervision pointer with it, since the fake belonged to that model. The fake is
  // made only when the model asks for it, and it copies outcome and onPass then: a later change to
  // the fixture's fields does not reach a fake that exists, so tests change it through supervision
  // instead.
  void makeModel() {
    model.reset();
    supervision = nullptr;
    AppModel::Services services = modelServices();
    services.makeSupervision = [this] {
      auto fake = std::make_unique<FakeSupervision>();
      fake->outcome = outcome;
      fake->onPass = onPass;
      supervision = fake.get();
      return fake;
    };
    services.frontProbe = [this](const Paths&, double) { return [this] { return front; }; };
    model = std::make_unique<AppModel>(std::move(services));
  }

  std::string socket() const { return (dir / "kelvod.sock").string(); }
  FakeDaemon& startDaemon() {
    daemon = std::make_unique<FakeDaemon>(socket());
    return *daemon;
  }
  int passes() const { return supervision ? supervision->passes : 0; }

  void connect() {
    startDaemon();
    ASSERT_TRUE(testing::startConnected(*model));
  }

  // Runs `task` in the model's scope and waits until it has finished.
  template <class T>
  T finish(Task<T> task) {
    // Optional even when T is itself an optional: a task that ends with nullopt still leaves out
    // holding a value, so the wait below ends.
    std::optional<T> out;
    // The wrapper captures nothing and takes the task and the target as parameters, which live in
    // the coroutine's own frame and not in the lambda object.
    auto wrapper = [](Task<T> t, std::optional<T>& into) -> Task<void> { into = co_await std::move(t); };
    model->run(wrapper(std::move(task), out));
    // Nothing here moves the manual clock, so a task that needs a timer to fire cannot end in
    // finish(); such tests call run() and advance the clock themselves.
    EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
    return std::move(*out);
  }

  // The requests the daemon saw of one kind.
  template <class Case>
  std::vector<Case> seen() const { return testing::requestsOf<Case>(*daemon); }

  HelperOutcome outcome = HelperOutcome::WhileOpen{};
  std::function<void()> onPass;
  FrontContext front;
  FakeSupervision* supervision = nullptr;  // the model owns it
  std::unique_ptr<FakeDaemon> daemon;
  // Declared last so that it is destroyed first: its service callbacks reach back into the
  // fixture's fields, and the daemon it talks to is still there while it goes.
  std::unique_ptr<AppModel> model;
};

// ---- the connection loop

TEST_F(AppModelTest, WithoutADaemonOnlyTheFirstFailureSupervisesThenRetriesEveryFourTenths) {
  model->start();
  // The second start() must add neither a pass nor a loop, or the counts below would be higher.
  model->start();
  // start's pass and the first failed attempt's; then the loop sleeps.
  ASSERT_TRUE(waitUntil([&] { return passes() == 2 && clock.pending() == 1; }));
  for (int retry = 0; retry < 5; ++retry) {
    clock.advance(seconds(0.4));
    // One pending timer means the attempt has failed and the loop sleeps again. Advancing the
    // clock before that would spend the time with no timer waiting for it, and the next retry
    // would come later than the test expects.
    ASSERT_TRUE(waitUntil([&] { return clock.pending() == 1; }));
  }
  EXPECT_EQ(passes(), 2);
  EXPECT_FALSE(model->connected());

  startDaemon();
  clock.advance(seconds(0.39));
  // This wait is meant to run out: it gives a retry that comes too early real time to show itself.
  // Together with the 0.01 below, the clock then reaches exactly 0.4 since the last failed
  // attempt.
  EXPECT_FALSE(waitUntil([&] { return daemon->connections() > 0; }, 200));
  clock.advance(seconds(0.01));
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  EXPECT_EQ(passes(), 2);
}

TEST_F(AppModelTest, ADroppedSubscriptionSupervisesOnceThenReconnectsAfterFourTenths) {
  connect();
  const int before = passes();
  QSignalSpy connectedChanges(model.get(), &AppModel::connectedChanged);
  daemon->dropConnections();
  ASSERT_TRUE(waitUntil([&] { return !model->connected() && passes() == before + 1; }));
  clock.advance(seconds(0.39));
  EXPECT_FALSE(waitUntil([&] { return daemon->connections() > 1; }, 200));
  clock.advance(seconds(0.01));
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  EXPECT_EQ(daemon->connections(), 2u);
  EXPECT_EQ(passes(), before + 1);
  // One change when the connection went and one when it came back; the spy was made after the
  // first connection, which is not counted.
  EXPECT_EQ(connectedChanges.count(), 2);
}

TEST_F(AppModelTest, AReplyThatIsNotASnapshotIsNoConnection) {
  startDaemon().setSubscribeReply(Reply(ReplyError{"Not now."}));
  model->start();
  // The socket did connect, yet the loop is back in its retry sleep: only a snapshot in the reply
  // makes the model connected.
  ASSERT_TRUE(waitUntil([&] { return daemon->connections() == 1 && clock.pending() == 1; }));
  EXPECT_FALSE(model->connected());
  daemon->setSubscribeReply(std::nullopt);
  clock.advance(seconds(0.4));
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  EXPECT_EQ(daemon->connections(), 2u);
}

TEST_F(AppModelTest, EnvelopesAtOrBelowTheSnapshotAreDropped) {
  FleetState snapshot;
  snapshot.seq = 12;
  startDaemon().setSnapshot(snapshot);
  model->start();
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  QSignalSpy changes(model.get(), &AppModel::stateChanged);
  for (auto [seq, id] : std::vector<std::pair<int64_t, const char*>>{{11, "a"}, {12, "b"}, {13, "c"}})
    daemon->push(FrameEvent{envelope(seq, EventAgentCreated{agentNamed(id)})});
  // Envelope 13 was pushed last, so once it is in, 11 and 12 have been handled too and the checks
  // below see their final effect, which is none.
  ASSERT_TRUE(waitUntil([&] { return model->state().seq == 13; }));
  EXPECT_EQ(model->state().agents.size(), 1u);
  EXPECT_TRUE(model->state().agents.contains(AgentID("c")));
  EXPECT_EQ(changes.count(), 1);
}

TEST_F(AppModelTest, ActivityLinesAndAttention) {
  // Two agents with a running turn: run has no question, ask has q1 open. That difference decides
  // below whether the end of a turn reports that the agent no longer needs the user.
  FleetState snapshot;
  Agent running = agentNamed("run");
  running.running = TurnID("t1");
  running.turns = {kelvo::testing::sampleTurn("t1", std::nullopt)};
  Agent asking = agentNamed("ask");
  asking.running = TurnID("t2");
  asking.turns = {kelvo::testing::sampleTurn("t2", std::nullopt)};
  asking.openQuestion = QuestionID("q1");
  const Question open(QuestionID("q1"), AgentID("ask"), TurnID("t2"), QuestionKindAgentAsked{},
                      UntrustedText("Which?"), {}, true, 1'700'000'000);
  snapshot.agents = {{running.id, running}, {asking.id, asking}};
  snapshot.questions = {{open.id, open}};
  snapshot.seq = 1;
  startDaemon().setSnapshot(snapshot);
  std::vector<std::pair<std::string, bool>> attention;
  model->onAttention = [&](const Agent& agent, bool needsUser) { attention.emplace_back(agent.id.rawValue, needsUser); };
  model->start();
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));

  daemon->push(FrameActivity{AgentID("run"), "Reading app.py"});
  ASSERT_TRUE(waitUntil([&] { return model->activity().contains(AgentID("run")); }));
  EXPECT_EQ(model->activity().at(AgentID("run")), "Reading app.py");
  daemon->push(FrameActivity{AgentID("run"), std::nullopt});
  ASSERT_TRUE(waitUntil([&] { return model->activity().empty(); }));

  Question stranger = open;
  stranger.id = QuestionID("q2");
  stranger.agent = AgentID("nobody");
  daemon->push(FrameActivity{AgentID("run"), "Editing app.py"});
  // The four events in turn: a question for an agent the fleet does not hold calls nothing; ask
  // ends its turn with q1 still open, so nothing again; run ends its turn with no question, which
  // gives false; run then gets q3, which gives true.
  daemon->push(FrameEvent{envelope(2, EventQuestionOpened{stranger})});
  daemon->push(FrameEvent{envelope(3, EventTurnEnded{AgentID("ask"), TurnID("t2"), kelvo::testing::sampleOutcome()})});
  daemon->push(FrameEvent{envelope(4, EventTurnEnded{AgentID("run"), TurnID("t1"), kelvo::testing::sampleOutcome()})});
  Question second = open;
  second.id = QuestionID("q3");
  second.agent = AgentID("run");
  daemon->push(FrameEvent{envelope(5, EventQuestionOpened{second})});
  ASSERT_TRUE(waitUntil([&] { return model->state().seq == 5; }));

  EXPECT_TRUE(model->activity().empty()) << "the turn's end removes its line";
  // Nothing for the unknown agent, nothing for the one that still asks.
  EXPECT_EQ(attention, (std::vector<std::pair<std::string, bool>>{{"run", false}, {"run", true}}));
}

// Each signal carries what it is about, whatever signal came before it: a
// turn's end names its agent both as a fleet change and as the activity line
// it takes away, and an activity line never shows up as a fleet change.
TEST_F(AppModelTest, EachSignalCarriesWhatItIsAbout) {
  FleetState snapshot;
  for (const char* id : {"run", "other"}) {
    Agent agent = agentNamed(id);
    agent.running = TurnID(std::string("t-") + id);
    agent.turns = {kelvo::testing::sampleTurn(agent.running->rawValue.c_str(), std::nullopt)};
    snapshot.agents.emplace(agent.id, agent);
  }
  snapshot.seq = 1;
  QSignalSpy states(model.get(), &AppModel::stateChanged);
  QSignalSpy activities(model.get(), &AppModel::activityChanged);
  std::vector<std::string> seenInside;  // what a receiver of each signal is handed while inside it
  QObject::connect(model.get(), &AppModel::stateChanged, [&](const FleetChange& change) {
    seenInside.push_back(change.everything ? "state:*" : "state:" + change.agents.at(0).rawValue);
  });
  QObject::connect(model.get(), &AppModel::activityChanged,
                   [&](const AgentID& agent) { seenInside.push_back("activity:" + agent.rawValue); });

  // The model is not started in this test; state and frames are handed to it directly, so each
  // signal arrives before the call returns and needs no waiting. A whole new state is reported as
  // everything.
  model->replaceState(snapshot);
  EXPECT_EQ(seenInside, std::vector<std::string>{"state:*"});

  const TurnOutcome outcome = kelvo::testing::sampleOutcome();
  struct Step {
    ServerFrame frame;
    std::vector<std::string> signals;
  };
  // Each step lists the signals it must cause, in order. The turn's end gives the fleet change
  // first and the activity change second. The removal is sent twice: at 2 it is no newer than the
  // turn's end and is ignored, at 3 it counts. By then other's line is already gone, so the
  // removal brings no activity signal.
  const std::vector<Step> steps{
      {FrameActivity{AgentID("other"), "Reading app.py"}, {"activity:other"}},
      {FrameActivity{AgentID("run"), "Editing app.py"}, {"activity:run"}},
      {FrameEvent{envelope(2, EventTurnEnded{AgentID("run"), TurnID("t-run"), outcome})},
       {"state:run", "activity:run"}},
      {FrameActivity{AgentID("other"), std::nullopt}, {"activity:other"}},
      {FrameEvent{envelope(2, EventAgentRemoved{AgentID("other")})}, {}},  // seen before
      {FrameEvent{envelope(3, EventAgentRemoved{AgentID("other")})}, {"state:other"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    seenInside.clear();
    model->apply(steps[i].frame);
    EXPECT_EQ(seenInside, steps[i].signals) << "step " << i;
  }
  // The fleet changes are the replaced state, the turn's end and the removal at 3. The activity
  // changes are the three activity frames and the line that the turn's end took away.
  EXPECT_EQ(states.count(), 3);
  EXPECT_EQ(activities.count(), 4);
  EXPECT_TRUE(model->activity().empty());
  // The spy holds the change itself, not a value read back later.
  EXPECT_EQ(states.at(1).at(0).value<FleetChange>().agents, std::vector<AgentID>{AgentID("run")});
}

// ---- request

TEST_F(AppModelTest, ALiveConnectionSendsAtOnceWithoutSupervision) {
  connect();
  const int before = passes();
  Request hello = RequestHello{"app", "1"};
  EXPECT_EQ(finish(model->request(hello)), Reply(ReplyOk{}));
  EXPECT_EQ(passes(), before);
}

// Before start() (the first run, until the welcome window's Connect)
// nothing asks for the helper, however the daemon's socket stands: each
// operation that would send says at once what it waits for, a save and the
// helper's approval as the notice (said to assistive technology too).
TEST_F(AppModelTest, BeforeStartNothingAsksForTheHelperAndEachOperationSaysWhatItWaits) {
  // A daemon that could answer is up, so the zero connections at the end show that the model did
  // not even try.
  startDaemon();
  const std::string waits = AppModel::waitsForConnectSentence();
  EXPECT_EQ(waits, "Orvane's helper starts when you press Connect my agents in the Welcome window.");
  Request hello = RequestHello{"app", "1"};
  EXPECT_EQ(finish(model->request(hello)), Reply(ReplyError{waits}));
  EXPECT_EQ(finish(model->preview("fix it", std::nullopt)), std::nullopt);
  EXPECT_TRUE(finish(model->terminalSessions()).empty());
  // finish() needs a value to wait for, so a task without a result is wrapped in one that returns
  // true.
  const auto done = [](Task<void> task) -> Task<bool> {
    co_await std::move(task);
    co_return true;
  };
  finish(done(model->runDoctor()));
  finish(done(model->loadWeek()));
  EXPECT_FALSE(model->doctor());
  EXPECT_EQ(finish(model->edit([](Settings& s) { s.privacyMode = true; })), waits);
  EXPECT_EQ(model->notice(), waits);
  // Setting a text that already shows is not announced again, so the notice is cleared to let the
  // second refusal be heard as its own.
  model->setNotice(std::nullopt);
  finish(done(model->approveHelper()));
  EXPECT_EQ(model->notice(), waits);
  EXPECT_EQ(announcer.said, (std::vector<QString>{QString::fromStdString(waits), QString::fromStdString(waits)}));
  EXPECT_EQ(supervision, nullptr) << "no supervision was even made";
  EXPECT_EQ(daemon->connections(), 0u);

  QSignalSpy started(model.get(), &AppModel::startedChanged);
  ASSERT_TRUE(testing::startConnected(*model));
  EXPECT_EQ(started.count(), 1);
  EXPECT_EQ(finish(model->request(hello)), Reply(ReplyOk{}));
}

TEST_F(AppModelTest, WithoutAConnectionTheRequestPollsThirtyTimesThenSaysWhy) {
  struct Case {
    HelperOutcome outcome;
    std::string sentence;
  };
  const std::vector<Case> cases{
      {HelperOutcome::WhileOpen{}, "Orvane's helper is starting."},
      {HelperOutcome::Failed{HelperOutcome::didNotStart()}, HelperOutcome::didNotStart()},
  };
  for (const auto& c : cases) {
    outcome = c.outcome;
    makeModel();
    model->start();
    // start's pass and the first failed attempt's; then the loop sleeps.
    ASSERT_TRUE(waitUntil([&] { return passes() == 2; }));
    std::optional<Reply> reply;
    auto ask = [](AppModel& m, std::optional<Reply>& out) -> Task<void> {
      Request hello = RequestHello{"app", "1"};
      out = co_await m.request(std::move(hello));
    };
    model->run(ask(*model, reply));
    // No wait is needed: run() carries the task on until it first suspends, and the request's own
    // pass happens before that.
    EXPECT_EQ(passes(), 3);
    // Thirty polls take 3 seconds, one every 0.1. After 2.9 seconds 29 have passed and the request
    // still waits; the last 0.1 brings the thirtieth, and the answer is then the sentence that
    // belongs to the outcome of the pass.
    clock.advance(seconds(2.9));
    EXPECT_FALSE(reply);
    clock.advance(seconds(0.1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Reply(ReplyError{c.sentence}));
  }
}

TEST_F(AppModelTest, ARequestWaitingForTheConnectionIsSentOnceTheLoopSubscribes) {
  model->start();
  ASSERT_TRUE(waitUntil([&] { return passes() == 2 && clock.pending() == 1; }));
  // The request's pass brings the daemon up, as the real supervisor would.
  supervision->onPass = [this] {
    // The daemon is made once; a later pass must not replace the one the model talks to. The hook
    // is set on the live fake, after start's passes, so the request's pass is the first to run it.
    if (!daemon) startDaemon();
  };
  std::optional<Reply> reply;
  auto ask = [](AppModel& m, std::optional<Reply>& out) -> Task<void> {
    Request hello = RequestHello{"app", "1"};
    out = co_await m.request(std::move(hello));
  };
  model->run(ask(*model, reply));
  ASSERT_TRUE(daemon);
  // Ends the loop's sleep, and the retry subscribes. The request learns of it at its next poll,
  // hence the further 0.1.
  clock.advance(seconds(AppModel::retrySeconds));
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  clock.advance(seconds(0.1));
  ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(*reply, Reply(ReplyOk{}));
}

// No time limit once sent; the connection's end answers it.
TEST_F(AppModelTest, AnUnansweredRequestWaitsUntilTheConnectionCloses) {
  connect();
  daemon->setAnswer([](const Request&) { return std::optional<Reply>(); });
  std::optional<Reply> reply;
  auto ask = [](AppModel& m, std::optional<Reply>& out) -> Task<void> {
    Request hello = RequestHello{"app", "1"};
    out = co_await m.request(std::move(hello));
  };
  model->run(ask(*model, reply));
  ASSERT_TRUE(waitUntil([&] { return daemon->requests().size() == 2; }));
  clock.advance(seconds(3600));
  EXPECT_FALSE(waitUntil([&] { return reply.has_value(); }, 200));
  daemon->dropConnections();
  ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(*reply, Reply(ReplyError{"Orvane's helper stopped. It restarts on its own."}));
}

// ---- notice

TEST_F(AppModelTest, TheNoticeIsAnnouncedOnceAndEachNewTextGetsSixSeconds) {
  model->setNotice("One.");
  model->setNotice("One.");
  EXPECT_EQ(announcer.said, (std::vector<QString>{"One."}));
  clock.advance(seconds(3));
  model->setNotice("Two.");
  // On the clock: One is set at 0 and due to go at 6, Two is set at 3 and due at 9. At 8.9 the
  // first timer has already fired and Two still shows; at 9 it goes.
  clock.advance(seconds(5.9));
  EXPECT_EQ(model->notice(), "Two.") << "the first timer must not clear the second text";
  clock.advance(seconds(0.1));
  EXPECT_EQ(model->notice(), std::nullopt);
  model->setNotice(std::nullopt);
  EXPECT_EQ(announcer.said.size(), 2u);
}

// The connection clears the notice; a refusal said at launch, before it,
// must still be seen, and only once.
TEST_F(AppModelTest, APostedNoticeWaitsForTheConnectionThenShowsOnce) {
  model->postNotice("Alt+Space is taken by another program.");
  EXPECT_EQ(model->notice(), std::nullopt);
  connect();
  EXPECT_EQ(model->notice(), "Alt+Space is taken by another program.");
  EXPECT_EQ(announcer.said, (std::vector<QString>{"Alt+Space is taken by another program."}));

  const int before = passes();
  daemon->dropConnections();
  ASSERT_TRUE(waitUntil([&] { return !model->connected() && passes() == before + 1; }));
  clock.advance(seconds(0.4));
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  EXPECT_EQ(announcer.said.size(), 1u) << "said once, not again at the next connection";

  model->postNotice("Ctrl+Alt+Space is taken by another program.");
  EXPECT_EQ(model->notice(), "Ctrl+Alt+Space is taken by another program.") << "connected: at once";
}

TEST_F(AppModelTest, SupervisionOutcomesAndTheNotice) {
  struct Case {
    HelperOutcome outcome;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases{
      {HelperOutcome::NeedsApproval{}, HelperOutcome(HelperOutcome::NeedsApproval{}).message()},
      {HelperOutcome::Failed{"It broke."}, "It broke."},
      {HelperOutcome::WhileOpen{"Only while open."}, "Only while open."},
      {HelperOutcome::Background{}, "Earlier."},  // leaves what was there
  };
  for (const auto& c : cases) {
    outcome = c.outcome;
    makeModel();
    // Set before start() so that each case shows whether the outcome replaced this text. No daemon
    // runs, so no connection clears the notice in between.
    model->setNotice("Earlier.");
    model->start();
    ASSERT_TRUE(waitUntil([&] { return model->helper() == c.outcome; }));
    EXPECT_EQ(model->notice(), c.notice);
  }
}

TEST_F(AppModelTest, ApprovingTheHelperAllowsItThenSupervisesAgain) {
  outcome = HelperOutcome::NeedsApproval{};
  makeModel();
  model->start();
  ASSERT_TRUE(waitUntil([&] { return model->helper() == HelperOutcome(HelperOutcome::NeedsApproval{}); }));
  // Both early passes, start's and the failed attempt's, must be over, or one could land after the
  // approval and change the order of calls checked below.
  ASSERT_TRUE(waitUntil([&] { return passes() == 2; }));
  // Set on the fake itself, as it exists by now. The outcome changes in openLoginItems(), so the
  // last pass finds the helper allowed only if it comes after it.
  supervision->afterAllowing = HelperOutcome::WhileOpen{};
  QSignalSpy helperChanged(model.get(), &AppModel::helperChanged);
  finish([](AppModel& m) -> Task<bool> {
    co_await m.approveHelper();
    co_return true;
  }(*model));
  EXPECT_EQ(supervision->calls, (std::vector<std::string>{"pass", "pass", "allow", "pass"}));
  EXPECT_EQ(model->helper(), HelperOutcome(HelperOutcome::WhileOpen{}));
  EXPECT_EQ(helperChanged.count(), 1);
}

// ---- operations

Question permissionQuestion(const char* id) {
  return Question(QuestionID(id), AgentID("a"), std::nullopt, QuestionKindPermission{"Bash", std::nullopt},
                  UntrustedText("ls"), {ChoiceAllowOnce{}, ChoiceDeny{}}, false, 1'700'000'000);
}

TEST_F(AppModelTest, AnAnswerShowsItsToastForTheUndoWindowUnlessALaterOneReplacesIt) {
  FleetState snapshot;
  snapshot.settings.undoSeconds = 5;
  startDaemon().setSnapshot(snapshot);
  model->start();
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  const Question q1 = permissionQuestion("q1"), q2 = permissionQuestion("q2");

  EXPECT_EQ(finish(model->answer(q1, q1.options[0], std::nullopt)), std::nullopt);
  ASSERT_TRUE(model->toast());
  EXPECT_EQ(model->toast()->text, "Allow");
  EXPECT_EQ(model->toast()->until, clock.now() + 5);
  EXPECT_EQ(announcer.said.back(), "Allow. Ctrl+Z to undo.");
  clock.advance(seconds(4.9));
  EXPECT_TRUE(model->toast());
  clock.advance(seconds(0.1));
  EXPECT_FALSE(model->toast());

  // Counted from here: q1 is answered at 0 and q2 at 3. At 5 the first timer fires and must leave
  // the Deny toast, which has until 8.
  finish(model->answer(q1, q1.options[0], std::nullopt));
  clock.advance(seconds(3));
  finish(model->answer(q2, q2.options[1], std::nullopt));
  clock.advance(seconds(2));
  ASSERT_TRUE(model->toast()) << "the older timer leaves the newer toast";
  EXPECT_EQ(model->toast()->text, "Deny");
  clock.advance(seconds(3));
  EXPECT_FALSE(model->toast());

  daemon->setAnswer([](const Request&) { return std::optional<Reply>(ReplyError{"That question is closed."}); });
  EXPECT_EQ(finish(model->answer(q1, q1.options[0], std::nullopt)), "That question is closed.");
  EXPECT_FALSE(model->toast());
}

// Answer, undo, answer the same question again: the first answer's timer
// must not cut the second toast's window short.
TEST_F(AppModelTest, AReAnswerKeepsItsWholeUndoWindow) {
  FleetState snapshot;
  snapshot.settings.undoSeconds = 5;
  startDaemon().setSnapshot(snapshot);
  model->start();
  ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  const Question q = permissionQuestion("q1");
  finish(model->answer(q, q.options[0], std::nullopt));
  // The first toast would end at 5, the second is shown at 1 and ends at 6. At 5 the first timer
  // fires while the same question's toast shows, so a timer that knew its toast by the question
  // alone would remove it.
  clock.advance(seconds(1));
  model->run(model->undo());
  finish(model->answer(q, q.options[1], std::nullopt));
  clock.advance(seconds(4));
  EXPECT_TRUE(model->toast());
  clock.advance(seconds(1));
  EXPECT_FALSE(model->toast());
}

TEST_F(AppModelTest, UndoSendsOnlyWhileAToastShowsAndReportsTheDaemonsRefusal) {
  connect();
  const Question q = permissionQuestion("q1");
  model->run(model->undo());
  finish(model->answer(q, q.options[0], std::nullopt));
  daemon->setAnswer([](const Request&) { return std::optional<Reply>(ReplyError{"Too late to undo."}); });
  model->run(model->undo());
  // The undo before it has taken the toast down at once, without waiting for the daemon's reply,
  // so this second one finds none and sends nothing.
  model->run(model->undo());
  EXPECT_FALSE(model->toast());
  ASSERT_TRUE(waitUntil([&] { return model->notice().has_value(); }));
  EXPECT_EQ(model->notice(), "Too late to undo.");
  EXPECT_EQ(seen<RequestUndo>().size(), 1u);
}

// A screen reader user hears the undo only when the daemon took the answer
// back; a refusal is said as the notice instead.
TEST_F(AppModelTest, AnUndoIsSaidOnceTheDaemonTookTheAnswerBack) {
  connect();
  const Question q = permissionQuestion("q1");
  const QString back = "Answer taken back.";
  finish(model->answer(q, q.options[0], std::nullopt));
  model->run(model->undo());
  ASSERT_TRUE(waitUntil([&] { return !announcer.said.empty() && announcer.said.back() == back; }));
  finish(model->answer(q, q.options[0], std::nullopt));
  daemon->setAnswer([](const Request&) { return std::optional<Reply>(ReplyError{"Too late to undo."}); });
  model->run(model->undo());
  ASSERT_TRUE(waitUntil([&] { return model->notice().has_value(); }));
  EXPECT_EQ(announcer.said,
            (std::vector<QString>{"Allow. Ctrl+Z to undo.", back, "Allow. Ctrl+Z to undo.", "Too late to undo."}));
}

TEST_F(AppModelTest, TerminalSessionsKeepOnlyTheLastThreeDays) {
  connect();
  auto session = [&](const char* ref, double ago) {
    DiscoveredSession s;
    s.ref = ref;
    s.lastActive = clock.now() - ago;
    return s;
  };
  // The limit is three days, 3 * 86,400 = 259,200 seconds. A session exactly that old is out, one
  // a second younger stays. The manual clock stands still, so the ages are exact.
  const std::vector<DiscoveredSession> all{session("old", 259'200), session("kept", 259'199), session("new", 0)};
  daemon->setAnswer([all](const Request&) { return std::optional<Reply>(ReplySessions{all}); });
  const auto recent = finish(model->terminalSessions());
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].ref, "kept");
  EXPECT_EQ(recent[1].ref, "new");
}

TEST_F(AppModelTest, APreviewSendsOnlyTextWithWordsAndSendsItUntrimmed) {
  connect();
  // Only spaces and a tab: the model answers nullopt itself, so the daemon sees just the one route
  // request below.
  EXPECT_EQ(finish(model->preview(" \t ", std::nullopt)), std::nullopt);
  model->setWorkspace("/work/app");
  finish(model->preview("  fix it  ", std::nullopt));
  const auto routes = seen<RequestRoute>();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0]._0.text, "  fix it  ");
  EXPECT_EQ(routes[0]._0.workspace, "/work/app");
}

TEST_F(AppModelTest, ARefusedSaveIsTheNoticeAndTheCallersAnswer) {
  connect();
  daemon->setAnswer([](const Request&) { return std::optional<Reply>(ReplyError{"Not saved."}); });
  Settings changed = model->state().settings;
  changed.privacyMode = true;
  EXPECT_EQ(finish(model->save(changed)), "Not saved.");
  EXPECT_EQ(model->notice(), "Not saved.");
  EXPECT_FALSE(model->state().settings.privacyMode);
}

// Two edits of different fields while the first save is unanswered: the
// second record sent carries both.
TEST_F(AppModelTest, QuickEditsOfTwoFieldsNeverUndoEachOther) {
  connect();
  std::atomic<int> settingsSeen = 0;
  daemon->setAnswer([&](const Request& r) -> std::optional<Reply> {
    // The counter moves only for settings requests, as the test before && comes first. The first
    // save stays unanswered, later ones are accepted.
    if (std::holds_alternative<RequestSettings>(r) && settingsSeen++ == 0) return std::nullopt;  // still thinking
    return ReplyOk{};
  });
  auto firstEdit = [](AppModel& m) -> Task<void> {
    std::function<void(Settings&)> change = [](Settings& s) { s.privacyMode = true; };
    co_await m.edit(std::move(change));
  };
  model->run(firstEdit(*model));
  // The first record must have reached the daemon before the second edit starts, so that sent[0]
  // is the first edit and sent[1] the second.
  ASSERT_TRUE(waitUntil([&] { return settingsSeen == 1; }));
  // Built on the record already on its way and not on the confirmed state, which still lacks
  // privacyMode; starting from the state would send privacyMode as false and undo the first edit.
  finish(model->edit([](Settings& s) { s.undoSeconds = 7; }));
  const auto sent = seen<RequestSettings>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1]._0.privacyMode);
  EXPECT_EQ(sent[1]._0.undoSeconds, 7);
  EXPECT_FALSE(model->state().settings.privacyMode) << "the mirror shows only what the daemon confirmed";
}

TEST_F(AppModelTest, FollowingTheFrontKeepsTheFolderWhenNothingIsFound) {
  EXPECT_EQ(model->workspace(), std::nullopt);
  front.workspace = "/work/app";
  model->followFront()();
  EXPECT_EQ(model->workspace(), "/work/app");
  EXPECT_EQ(model->front(), (OpenWork{"/work/app", std::nullopt}));
  // An empty probe result clears front() but leaves the workspace, so the last folder found stays
  // in use.
  front = {};
  model->followFront()();
  EXPECT_EQ(model->workspace(), "/work/app");
  EXPECT_EQ(model->front(), std::nullopt);
  // A new model has probed nothing yet, so its workspace can only come from what the old one
  // stored.
  makeModel();
  EXPECT_EQ(model->workspace(), "/work/app") << "kept in the user defaults";
}

}  // namespace
}  // namespace orvane
