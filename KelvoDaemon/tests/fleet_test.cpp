/*
 * Checks the fleet's core cycle: an emitted event gets a number, is journalled, applied to the
 * state and sent to subscribers, and reopening replays the journal. Failures are provoked with a
 * real file size limit, and a real socket shows which frames go out. Event numbers tie the checks
 * together, because a failed emit still uses one up and leaves a gap. The remaining tests cover
 * the age limit for attachments and the log line of each event.
 */
#include "KelvoDaemon/fleet.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "KelvoCore/line_transport.h"
#include "agents/tests/session_home.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "testing/records.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

using async::awaitable;
using FleetCore = testing::FleetFixture;

Event created(const AgentID& id, double at) {
  return EventAgentCreated{Agent(id, "a task", testing::sonnet(), "/w", OriginKelvo{}, at)};
}

TEST_F(FleetCore, AnEmptyOrMissingJournalReplaysToNothing) {
  for (const char* content : {static_cast<const char*>(nullptr), "", "not json\n"}) {
    // Removing the root each time keeps the journal made by the previous round from being replayed
    // in this one.
    fs::remove_all(paths().root);
    if (content) {
      fs::create_directories(paths().root);
      std::ofstream(paths().journal()) << content;
    }
    Fleet& fleet = open();
    EXPECT_EQ(fleet.state, FleetState{}) << (content ? content : "missing");
    EXPECT_EQ(fleet.learned, LearnedModel{});
    EXPECT_TRUE(fs::exists(paths().journal()));
  }
}

TEST_F(FleetCore, EmittedEventsAreAppliedAndSurviveARestart) {
  Fleet& fleet = open();
  const AgentID id(makeUUIDv4());
  const auto envelope = fleet.emit(created(id, fleet.now()));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->seq, 1);
  EXPECT_EQ(fleet.state.seq, 1);
  EXPECT_TRUE(fleet.state.agents.contains(id));

  // Opening again reads the same journal, so the agent can be here only if the emit reached the
  // disk.
  Fleet& again = open();
  EXPECT_EQ(again.state.seq, 1);
  EXPECT_TRUE(again.state.agents.contains(id));
}

// Writes past this size fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // The signal is ignored before the limit is lowered, since its default action would end the
    // test process. The limit holds for the whole process, so keep the object's scope short.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard limit stays, which lets the destructor raise the
    // soft one again without privileges.
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_;
};

// A real subscriber: the daemon's end of a socket registered with the
// fleet, and the client's end the test reads frames from.
class Subscribed : public FleetCore {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LineServer>(ctx_.get_executor(), (dir_ / "s.sock").string());
    client_ = LineClient::connect(ctx_.get_executor(), server_->path());
    daemonEnd_ = async::runUntilDone(ctx_, [&] { return server_->accept(); });
    open();
    onFleet([&]() -> awaitable<void> {
      fleet_->subscribe(daemonEnd_);
      co_return;
    });
  }
  void TearDown() override {
    client_->close();
    daemonEnd_->close();
    server_->close();
  }

  // Waits for the next line and gives its event number. A closed connection or a frame of another
  // kind gives -1, which no event carries, so the caller's comparison fails instead of the test
  // crashing.
  int64_t nextSeq() {
    auto line = async::runUntilDone(ctx_, [&] { return client_->readLine(); });
    if (!line) return -1;
    auto frame = decodeServerFrame(*line);
    auto* event = std::get_if<FrameEvent>(&frame);
    return event ? event->_0.seq : -1;
  }

  std::unique_ptr<LineServer> server_;
  std::shared_ptr<LineConnection> client_, daemonEnd_;
};

TEST_F(Subscribed, ThreeEmitsReachASubscriberAsThreeFramesInOrder) {
  onFleet([&]() -> awaitable<void> {
    // Nothing suspends between the three emits, so the frames pile up and their order depends on
    // how the fleet queues them.
    for (int i = 0; i < 3; ++i) fleet_->emit(created(AgentID(makeUUIDv4()), fleet_->now()));
    co_return;
  });
  EXPECT_EQ(nextSeq(), 1);
  EXPECT_EQ(nextSeq(), 2);
  EXPECT_EQ(nextSeq(), 3);
}

// A long change no request waits on is written by the journal's thread and
// sent once it is on disk, before anything numbered after it. While the
// disk refuses it, it is kept and tried again, later writes fail (they
// would have to follow it) and a snapshot does not wait for it.
TEST_F(Subscribed, ALongChangeWrittenAsideIsSentOnceOnDiskAndFirst) {
  // A short retry keeps the test quick, as the refused write is repeated until the limit is gone.
  fleet_->journal().retryEvery = std::chrono::milliseconds(5);
  const AgentID agent("a-long");
  fleet_->emit(created(agent, 1));
  EXPECT_EQ(nextSeq(), 1);
  const std::string ref(Fleet::kWriteAside + 100, 'r');
  {
    // Room for 100 more bytes lets the file grow a little but can never hold the event, whose ref
    // alone is longer than that.
    FileSizeLimit limit(static_cast<rlim_t>(std::filesystem::file_size(paths().journal()) + 100));
    onFleet([&]() -> awaitable<void> {
      Fleet::Change change(*fleet_);
      fleet_->emit(EventSessionBound{agent, ref});
      change.commitAside();
      co_return;
    });
    EXPECT_EQ(fleet_->state.agents.at(agent).sessionRef, ref) << "the state holds it at once";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The write happens on another thread, so its state is polled, with a deadline that turns a
    // hang into a failure.
    while (!fleet_->journal().stuck() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fleet_->journal().stuck());
    // This refused emit uses up number 3, which is why the subscriber later sees 2 and then 4.
    EXPECT_FALSE(fleet_->emit(EventAgentSeen{agent})) << "a write past a refused one";
    // This must return while the write is still refused. The limit is lifted only after this
    // block, so waiting for the disk here would never end.
    onFleet([&]() -> awaitable<void> { co_await fleet_->asideWritten(); });
  }
  // The disk takes it at its next try.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fleet_->journal().writingAside() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  onFleet([&]() -> awaitable<void> { co_await fleet_->asideWritten(); });
  ASSERT_TRUE(fleet_->emit(EventAgentSeen{agent}));
  EXPECT_EQ(nextSeq(), 2);
  EXPECT_EQ(nextSeq(), 4);
  std::vector<std::string> kinds;
  // The event's index in its variant picks its case name, so the list shows the journal's order
  // and that the refused agentSeen is not in it.
  for (const auto& e : fleet_->journal().load()) kinds.emplace_back(caseNames(Tag<Event>{})[e.event.index()]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"agentCreated", "sessionBound", "agentSeen"}));
}

// Whether the bytes cannot be written or the event cannot be coded, the
// daemon applies and sends nothing, and the lost number is skipped.
TEST_F(Subscribed, AFailedJournalWriteChangesNothingAndSendsNothing) {
  struct Case {
    const char* what;
    Event event;
    bool limitFileSize;
  };
  // The NaN fails while the event is being coded, so this case needs no limit on the disk.
  PlanUsage notANumber{PlanID::claude(), {UsageWindow{"5h", std::nan(""), {}}}, Overage::unknown, false, 0};
  const Case cases[] = {
      {"the disk refuses the write", created(AgentID("a-lost"), 5), true},
      {"the event holds a number JSON cannot carry", EventPlanUsage{notANumber}, false},
  };
  int64_t expected = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fleet_->emit(EventAgentSeen{AgentID("nobody")});
    EXPECT_EQ(nextSeq(), expected);
    const FleetState before = fleet_->state;
    std::optional<Envelope> lost;
    {
      std::optional<FileSizeLimit> limit;
      // The limit equals the file's present size, so not one more byte can be added.
      if (c.limitFileSize) limit.emplace(fs::file_size(paths().journal()));
      lost = fleet_->emit(c.event);
    }
    EXPECT_FALSE(lost);
    EXPECT_EQ(fleet_->state, before);
    const auto next = fleet_->emit(EventAgentSeen{AgentID("nobody")});
    ASSERT_TRUE(next);
    // Each round uses three numbers. In the first, 1 is written, 2 is lost and 3 is the next
    // event, so the second round begins at 4.
    EXPECT_EQ(next->seq, expected + 2);
    EXPECT_EQ(nextSeq(), expected + 2) << "no frame for the lost event";
    expected += 3;
  }
}

TEST_F(FleetCore, OldAttachmentsAreDroppedWhole) {
  const double now = clock_.now();
  const fs::path folder = paths().attachments();
  struct Entry {
    const char* name;
    double age;
    bool kept;
  };
  // The ages lie one second to either side of 86400 seconds, which is one day. Hidden files and
  // folders follow the same rule as plain files.
  const Entry entries[] = {
      {"old.png", 86401, false},    {"fresh.png", 86399, true},   {".hidden", 86401, false},
      {"old-folder", 86401, false}, {"new-folder", 86399, true},
  };
  fs::create_directories(folder);
  for (const auto& e : entries) {
    const fs::path p = folder / e.name;
    if (std::string(e.name).ends_with("folder")) {
      fs::create_directories(p);
      // The inner file's own date does not count: the folder is judged by its own.
      std::ofstream(p / "inner.txt") << "x";
      testing::setModified(p / "inner.txt", now - (e.kept ? 90000 : 10));
    } else {
      std::ofstream(p) << "x";
    }
    // Set last, because creating the inner file updates the folder's own modification time.
    testing::setModified(p, now - e.age);
  }
  Fleet::dropOldAttachments(folder, now);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(folder / e.name), e.kept) << e.name;
  // The inner file is 90000 seconds old, past the limit, yet it stays because its folder is recent
  // enough.
  EXPECT_TRUE(fs::exists(folder / "new-folder/inner.txt"));

  Fleet::dropOldAttachments(dir_ / "no such folder", now);  // nothing to list: no failure
}

// The expected lines carry ids, kinds, models and figures but none of the free text: the task, the
// question's detail, the typed answer, the session reference and the failure reason are all set
// here and must not show up in the log.
TEST(FleetLog, EachEventHasItsOneLine) {
  const AgentID a("a1");
  const TurnID t("t1");
  const QuestionID q("q1");
  // Without a verdict the outcome has no witness, and the line then ends at the status.
  auto ended = [&](TurnStatus status, std::optional<WitnessVerdict> verdict) {
    TurnOutcome outcome = testing::sampleOutcome(std::move(status));
    outcome.witness = verdict ? std::optional(Witness{*verdict, {}}) : std::nullopt;
    return EventTurnEnded{a, t, outcome};
  };
  // The log gives the highest window as a whole percentage, cut rather than rounded: peaks of 0.4
  // and 0.876 read 87%. No windows read 0%, -0.004 must not print as -0%, and infinity or NaN
  // reads unknown.
  auto usage = [](std::vector<double> peaks, bool limited) {
    PlanUsage u{PlanID::claude(), {}, Overage::unknown, limited, 0};
    for (double p : peaks) u.windows.push_back(UsageWindow{"w", p, {}});
    return EventPlanUsage{u};
  };
  Question question(q, a, t, QuestionKindAgentAsked{}, UntrustedText("secret detail"), {ChoiceReply{}}, true, 0);
  const Answer answer{q, ChoiceReply{}, "typed text"};
  Agent agent(a, "the task text", testing::sonnet(), "/w", OriginKelvo{}, 0);
  Candidate codex{Harness::codex, ModelID("gpt-5.5"), Effort::high, BillingLocal{}};

  const std::vector<std::pair<Event, std::string>> cases = {
      {EventAgentCreated{agent}, "agent created a1 claude-code"},
      {EventTurnRouted{a, t, "the task text", testing::sampleDecision()},
       "turn routed a1/t1 claude-code claude-sonnet-5-5"},
      {EventTurnStarted{a, t}, "turn started a1/t1"},
      {EventSessionBound{a, "session-ref"}, "session bound a1"},
      {EventCandidateChanged{a, codex, true}, "candidate changed a1 gpt-5.5 by user true"},
      {EventCandidateChanged{a, codex, false}, "candidate changed a1 gpt-5.5 by user false"},
      {usage({0.4, 0.876}, true), "plan usage Claude plan peak 87% limited true"},
      {usage({}, false), "plan usage Claude plan peak 0% limited false"},
      {usage({-0.004}, false), "plan usage Claude plan peak 0% limited false"},
      {usage({INFINITY}, false), "plan usage Claude plan peak unknown limited false"},
      {usage({std::nan("")}, false), "plan usage Claude plan peak unknown limited false"},
      {EventQuestionOpened{question}, "question opened a1 q1"},
      {EventAnswerQueued{PendingAnswer{answer, 5}}, "answer queued q1"},
      {EventAnswerUndone{q}, "answer undone q1"},
      {EventQuestionClosed{q, answer}, "question closed q1"},
      {ended(TurnStatusSucceeded{}, std::nullopt), "turn ended a1/t1 succeeded"},
      {ended(TurnStatusStopped{}, WitnessVerdict::uncheckable), "turn ended a1/t1 stopped"},
      {ended(TurnStatusFailed{"the reason"}, WitnessVerdict::confirmed), "turn ended a1/t1 failed confirmed"},
      {ended(TurnStatusCapped{PlanID::claude(), 9}, WitnessVerdict::missed),
       "turn ended a1/t1 capped Claude plan missed"},
      {EventAgentSeen{a}, "agent seen a1"},
      {EventAgentRemoved{a}, "agent removed a1"},
      {EventSettingsChanged{Settings{}}, "settings changed"},
  };
  for (const auto& [event, line] : cases) EXPECT_EQ(Fleet::logLine(event), line);
}

}  // namespace
}  // namespace kelvo
