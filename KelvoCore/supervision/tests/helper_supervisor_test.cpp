/*
 * Drives HelperSupervisor through whole supervision runs without real processes, sockets or
 * waiting. The fakes for registration, probe and host share one World, which holds the scripted
 * pings, the registration status and the live pids and records the calls made. Harness starts
 * ensure on an io_context and moves a manual clock on when the run sleeps. The scenario table
 * compares outcome, log and calls in full; the tests after it cover backoff times, repeated and
 * concurrent runs, and changed options.
 */
#include "KelvoCore/supervision/helper_supervisor.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <stdexcept>

#include "KelvoCore/brand.h"

namespace kelvo {

void PrintTo(const HelperOutcome& outcome, std::ostream* os) { *os << describe(outcome); }

namespace {

using namespace std::chrono_literals;
using async::awaitable;
using Status = HelperRegistrationStatus;

constexpr const char* kDaemon = "/opt/orvane/kelvod";

// Version and path match what Harness::options expects, so this reply is diagnosed as healthy.
HelperPing current(pid_t pid) {
  return HelperPing::Answered{{std::string(Brand::version), kDaemon, pid}, pid};
}
HelperPing elsewhere(pid_t pid) {
  return HelperPing::Answered{{std::string(Brand::version), "/old/orvane/kelvod", pid}, pid};
}
const HelperPing silent = HelperPing::NoAnswer{};

const std::string kStaleElsewhere =
    "stale(path(found: /old/orvane/kelvod, expected: /opt/orvane/kelvod))";
const std::string kCouldNotRegister = "The background helper could not be registered.";

// One machine behind the four interfaces. Pings are answered in order (the
// last one repeats); processes live in `alive` until stopped or killed.
struct World {
  async::ManualClock clock;
  std::deque<HelperPing> pings{silent};
  std::vector<double> pingTimes;
  // Lets a child die between two pings, which a script of replies alone cannot express.
  std::map<size_t, pid_t> diesAfterPing;  // 1-based ping number -> pid
  Status status = Status::enabled;
  // Takes effect when a register call succeeds; a value other than enabled plays a registration
  // that works but leaves the service unusable.
  Status statusAfterRegister = Status::enabled;
  std::optional<std::string> registerError;
  // Each start takes the front entry; an empty queue or a nullopt entry means the child could not
  // start.
  std::deque<std::optional<pid_t>> spawns;
  std::set<pid_t> alive;
  bool ignoresTerm = false;
  std::vector<std::string> calls;  // register, unregister, spawn, terminate N

  HelperPing nextPing() {
    // Recorded first, so that the size is this ping's 1-based number when diesAfterPing is looked
    // up. The death does not change the reply to the same ping.
    pingTimes.push_back(elapsed());
    HelperPing p = pings.front();
    if (pings.size() > 1) pings.pop_front();
    if (auto dying = diesAfterPing.find(pingTimes.size()); dying != diesAfterPing.end())
      alive.erase(dying->second);
    return p;
  }
  double elapsed() const { return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count(); }
};

struct FakeRegistration : HelperRegistration {
  World& w;
  explicit FakeRegistration(World& world) : w(world) {}
  Status status() override { return w.status; }
  awaitable<void> registerService() override {
    // Recorded before the throw, so a refused registration shows up in calls too, while the status
    // stays as it was.
    w.calls.push_back("register");
    if (w.registerError) throw std::runtime_error(*w.registerError);
    w.status = w.statusAfterRegister;
    co_return;
  }
  awaitable<void> unregisterService() override {
    w.calls.push_back("unregister");
    w.status = Status::notRegistered;
    co_return;
  }
  void openLoginItems() override { w.calls.push_back("openLoginItems"); }
};

struct FakeProbe : HelperProbe {
  World& w;
  explicit FakeProbe(World& world) : w(world) {}
  // Ignores the timeout and answers without sleeping, so the recorded ping times show the
  // supervisor's own waits alone.
  awaitable<HelperPing> ping(async::Duration) override { co_return w.nextPing(); }
};

// Every process runs the bundled daemon unless its ping says otherwise.
struct FakeSignature : HelperSignatureCheck {
  std::optional<bool> matchesEmbedded(pid_t) override { return true; }
};

struct FakeHost : HelperHost {
  World& w;
  explicit FakeHost(World& world) : w(world) {}
  std::optional<pid_t> spawnChild() override {
    w.calls.push_back("spawn");
    if (w.spawns.empty()) return std::nullopt;
    auto pid = w.spawns.front();
    w.spawns.pop_front();
    if (pid) w.alive.insert(*pid);
    return pid;
  }
  bool terminate(pid_t pid) override {
    w.calls.push_back("terminate " + std::to_string(pid));
    if (!w.ignoresTerm) w.alive.erase(pid);
    // Reports that the signal was sent, not that the process ended; isRunning tells the latter.
    return true;
  }
  bool isRunning(pid_t pid) override { return w.alive.count(pid) > 0; }
};

// Member order matters: the supervisor is built last, from references to world, log and ctx, and
// is destroyed first, before the things it and its fakes point to.
struct Harness {
  World world;
  std::vector<std::string> log;
  asio::io_context ctx;
  HelperSupervisor supervisor;

  explicit Harness(bool background = true)
      : supervisor(ctx.get_executor(),
                   HelperServices{std::make_shared<FakeRegistration>(world), std::make_shared<FakeProbe>(world),
                                  std::make_shared<FakeSignature>(), std::make_shared<FakeHost>(world)},
                   options(background)) {}

  HelperSupervisorOptions options(bool background) {
    HelperSupervisorOptions o;
    o.expected = ExpectedHelper{std::string(Brand::version), kDaemon};
    o.useBackgroundService = background;
    o.clock = &world.clock;
    o.log = [this](std::string_view line) { log.emplace_back(line); };
    return o;
  }

  // Runs `callers` concurrent ensure calls, moving time on whenever all sleep.
  std::vector<HelperOutcome> ensure(int callers = 1) {
    std::vector<HelperOutcome> outcomes;
    for (int i = 0; i < callers; ++i)
      asio::co_spawn(ctx, supervisor.ensure(), [&](std::exception_ptr e, HelperOutcome o) {
        if (e) std::rethrow_exception(e);
        outcomes.push_back(std::move(o));
      });
    // The step limit turns a run that does not end into missing outcomes rather than a hanging
    // test.
    for (int step = 0; step < 10'000 && outcomes.size() < static_cast<size_t>(callers); ++step) {
      // poll leaves the context stopped once it runs out of work, so each round must restart it
      // before more handlers can run.
      ctx.restart();
      ctx.poll();
      // After poll nothing is ready, so a remaining sleeper means the run is waiting for time to
      // pass.
      if (outcomes.size() < static_cast<size_t>(callers) && world.clock.sleepers() > 0)
        world.clock.advance(250ms);
    }
    return outcomes;
  }
  HelperOutcome ensureOne() {
    auto outcomes = ensure();
    EXPECT_EQ(outcomes.size(), 1u) << ::testing::PrintToString(log);
    return outcomes.empty() ? HelperOutcome{} : outcomes.front();
  }
};

HelperOutcome whileOpen(std::optional<std::string> text = std::nullopt) { return HelperOutcome::WhileOpen{text}; }
const HelperOutcome didNotStart = HelperOutcome::Failed{HelperOutcome::didNotStart()};

struct Scenario {
  std::string name;
  std::function<void(World&)> setUp;
  bool background;
  HelperOutcome outcome;
  std::vector<std::string> log;
  std::vector<std::string> calls;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class SupervisionRun : public ::testing::TestWithParam<Scenario> {};

TEST_P(SupervisionRun, ReachesItsOutcomeAlongTheExpectedLog) {
  const auto& s = GetParam();
  Harness h(s.background);
  s.setUp(h.world);
  EXPECT_EQ(h.ensureOne(), s.outcome);
  EXPECT_EQ(h.log, s.log);
  EXPECT_EQ(h.world.calls, s.calls);
}

// The constants defined above are used while this table is initialised, top to bottom within the
// file, so they must stay above it. In each log the first ping gives the diagnosis line; later
// pings feed the grace or attempt lines.
const Scenario kScenarios[] = {
    {"HealthyBackgroundService",
     [](World& w) { w.pings = {current(500)}, w.alive = {500}; },
     true,
     HelperOutcome::Background{},
     {"diagnosis: healthy, registration: enabled, background: true", "outcome: background"},
     {}},
    {"ChildModeByChoiceLeavesTheRegistrationAlone",
     [](World& w) { w.pings = {current(500)}, w.status = Status::notFound; },
     false,
     whileOpen(),
     {"diagnosis: healthy, registration: notFound, background: false", "outcome: whileOpen"},
     {}},
    {"SilentServiceAnswersWithinGrace",
     [](World& w) { w.pings = {silent, silent, current(500)}; },
     true,
     HelperOutcome::Background{},
     {"diagnosis: unreachable, registration: enabled, background: true", "grace 1/2: unreachable",
      "grace 2/2: healthy", "outcome: background"},
     {}},
    {"DaemonOfAnotherInstallIsStoppedOnceAndReplacedByTheService",
     [](World& w) {
       // Ping 1 finds the foreign daemon, pings 2 and 3 are attempts 1 and 2 after registering
       // again, and ping 4 is answered by 700 from the expected path. Since 600 ignores the signal
       // it outlives the wait, yet attempt 2 does not signal it again, so calls holds one
       // terminate.
       w.pings = {elsewhere(600), elsewhere(600), elsewhere(600), current(700)};
       w.alive = {600};
       w.ignoresTerm = true;
     },
     true,
     HelperOutcome::Background{},
     {"diagnosis: " + kStaleElsewhere + ", registration: enabled, background: true", "unregistered", "registered",
      "attempt 1: " + kStaleElsewhere, "stopping stale helper 600: sent",
      "stale helper 600 still running after the wait", "attempt 2: " + kStaleElsewhere,
      "attempt 3: healthy", "outcome: background"},
     {"unregister", "register", "terminate 600"}},
    {"RegisterThrowsAndTheChildServes",
     [](World& w) {
       // The exception's text goes to the log only; the outcome carries the fixed sentence in
       // kCouldNotRegister.
       w.status = Status::notRegistered;
       w.registerError = "Access denied";
       w.spawns = {42};
       w.pings = {silent, current(42)};
     },
     true,
     whileOpen(kCouldNotRegister),
     {"diagnosis: unreachable, registration: notRegistered, background: true",
      "registration failed: Access denied", "child 42 started", "attempt 1: healthy",
      "outcome: whileOpen(" + kCouldNotRegister + ")"},
     {"register", "spawn"}},
    {"MaskedServiceNeedsApprovalWhileTheChildServes",
     [](World& w) {
       // No register call is expected, since the status already says approval is what is lacking.
       // The child answers, but the outcome stays needsApproval.
       w.status = Status::requiresApproval;
       w.spawns = {42};
       w.pings = {silent, current(42)};
     },
     true,
     HelperOutcome::NeedsApproval{},
     {"diagnosis: unreachable, registration: requiresApproval, background: true", "registration needs approval",
      "child 42 started", "attempt 1: healthy", "outcome: needsApproval"},
     {"spawn"}},
    {"RegisteredButStillNotEnabled",
     [](World& w) {
       // Registering succeeds but the status then reads notFound, so no attempt is spent on the
       // service and the child starts straight away.
       w.status = Status::notRegistered;
       w.statusAfterRegister = Status::notFound;
       w.spawns = {42};
       w.pings = {silent, current(42)};
     },
     true,
     whileOpen("The background helper is not registered."),
     {"diagnosis: unreachable, registration: notRegistered, background: true", "registered",
      "registration after repair: notFound", "child 42 started", "attempt 1: healthy",
      "outcome: whileOpen(The background helper is not registered.)"},
     {"register", "spawn"}},
    {"ReRegisteredServiceStaysSilent",
     [](World& w) {
       // Seven pings: 1 for the diagnosis, 2 to 6 for the five attempts at the service, 7 for the
       // child, whose attempts count from 1 again.
       w.status = Status::notRegistered;
       w.spawns = {42};
       w.pings = {silent, silent, silent, silent, silent, silent, current(42)};
     },
     true,
     whileOpen("The background helper did not answer."),
     {"diagnosis: unreachable, registration: notRegistered, background: true", "registered",
      "attempt 1: unreachable", "attempt 2: unreachable", "attempt 3: unreachable", "attempt 4: unreachable",
      "attempt 5: unreachable", "re-registered helper did not answer", "child 42 started", "attempt 1: healthy",
      "outcome: whileOpen(The background helper did not answer.)"},
     {"register", "spawn"}},
    {"NoChildCanStart",
     [](World& w) { w.pings = {silent}; },
     false,
     didNotStart,
     {"diagnosis: unreachable, registration: enabled, background: false", "child did not start",
      "outcome: failed(" + HelperOutcome::didNotStart() + ")"},
     {"spawn"}},
    {"ChildDyingTwiceIsRestartedOnlyOnce",
     [](World& w) {
       // Ping 1 is the diagnosis. 42 dies after ping 2, which is attempt 1, and 43 takes its
       // place; 43 dies after ping 3, attempt 2, and no third start follows. Attempts 3 to 5 still
       // run, and with no live child left there is nothing to terminate.
       w.spawns = {42, 43};
       w.pings = {silent};
       w.diesAfterPing = {{2, 42}, {3, 43}};
     },
     false,
     didNotStart,
     {"diagnosis: unreachable, registration: enabled, background: false", "child 42 started",
      "attempt 1: unreachable", "child 42 exited; started again: true", "attempt 2: unreachable",
      "attempt 3: unreachable", "attempt 4: unreachable", "attempt 5: unreachable",
      "outcome: failed(" + HelperOutcome::didNotStart() + ")"},
     {"spawn", "spawn"}},
    {"ChildThatNeverAnswersIsStoppedWhenSupervisionGivesUp",
     [](World& w) {
       // 42 stays alive but silent through pings 2 to 6, so it is terminated before the run fails;
       // otherwise a child that serves nobody would remain.
       w.spawns = {42};
       w.pings = {silent};
     },
     false,
     didNotStart,
     {"diagnosis: unreachable, registration: enabled, background: false", "child 42 started",
      "attempt 1: unreachable", "attempt 2: unreachable", "attempt 3: unreachable", "attempt 4: unreachable",
      "attempt 5: unreachable", "child 42 never answered", "stopping stale helper 42: sent",
      "outcome: failed(" + HelperOutcome::didNotStart() + ")"},
     {"spawn", "terminate 42"}},
    {"ChildModeStopsTheStaleDaemonBeforeStartingItsOwn",
     [](World& w) {
       // The old daemon must go before the child starts, so calls has terminate 600 ahead of
       // spawn. A legacy reply is stale on its own, with no version or path to compare.
       w.spawns = {42};
       w.pings = {HelperPing::Legacy{600}, current(42)};
       w.alive = {600};
     },
     false,
     whileOpen(),
     {"diagnosis: stale(legacyReply), registration: enabled, background: false",
      "stopping stale helper 600: sent", "child 42 started", "attempt 1: healthy", "outcome: whileOpen"},
     {"terminate 600", "spawn"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SupervisionRun, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return info.param.name; });

TEST(HelperSupervisor, GracePingsFollowTheBackoff) {
  Harness h;
  h.world.pings = {silent, silent, current(500)};
  EXPECT_EQ(h.ensureOne(), HelperOutcome(HelperOutcome::Background{}));
  // The first ping comes at once, the first grace ping after 250 ms and the second 500 ms later:
  // 0.25 + 0.5 = 0.75. Quarter seconds are exact in a double, so plain equality works.
  EXPECT_EQ(h.world.pingTimes, (std::vector<double>{0.0, 0.25, 0.75}));
}

TEST(HelperSupervisor, ALaterRunAfterTheRepairGoesStraightToTheChild) {
  Harness h;
  h.world.status = Status::notRegistered;
  h.world.registerError = "Access denied";
  h.world.spawns = {42, 43};
  h.world.pings = {silent, current(42)};
  EXPECT_EQ(h.ensureOne(), whileOpen(kCouldNotRegister));

  // While the child lives and answers, its reason stays the outcome.
  EXPECT_EQ(h.ensureOne(), whileOpen(kCouldNotRegister));

  // With the child gone this run must act again. registerError is still set and a new try at
  // registering would show in calls; the supervisor remembers the earlier one and starts a child
  // instead. The new outcome carries no reason text.
  h.world.alive.erase(42);
  h.world.pings = {silent, current(43)};
  h.log.clear();
  h.world.calls.clear();
  EXPECT_EQ(h.ensureOne(), whileOpen());
  EXPECT_EQ(h.log, (std::vector<std::string>{
                       "diagnosis: unreachable, registration: notRegistered, background: true",
                       "repair already tried; using the child", "child 43 started", "attempt 1: healthy",
                       "outcome: whileOpen"}));
  EXPECT_EQ(h.world.calls, (std::vector<std::string>{"spawn"}));
}

TEST(HelperSupervisor, ConcurrentCallersShareOneRun) {
  Harness h;
  h.world.pings = {silent, silent, current(500)};
  auto outcomes = h.ensure(3);
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& o : outcomes) EXPECT_EQ(o, HelperOutcome(HelperOutcome::Background{}));
  // One diagnosis and two grace pings, as for a single caller; separate runs would have pinged
  // more often.
  EXPECT_EQ(h.world.pingTimes.size(), 3u);
  EXPECT_EQ(std::count_if(h.log.begin(), h.log.end(), [](auto& l) { return l.rfind("outcome:", 0) == 0; }), 1);

  // A call after the run has ended starts a fresh one.
  h.ensureOne();
  // The last scripted reply repeats and is healthy, so the new run needs just one more ping.
  EXPECT_EQ(h.world.pingTimes.size(), 4u);
}

// A healthy daemon: what the outcome is, by registration and by who answers.
TEST(HelperSupervisor, HealthyOutcomeByRegistrationAndAnsweringProcess) {
  struct Row {
    Status status;
    bool childAnswers;
    HelperOutcome outcome;
  };
  // While the child answers, the reason it was started for stays the outcome, even when the
  // registration now reads enabled. requiresApproval wins whoever answers.
  const Row rows[] = {
      {Status::enabled, false, HelperOutcome::Background{}},
      {Status::notRegistered, false, whileOpen()},
      {Status::notFound, false, whileOpen()},
      {Status::requiresApproval, false, HelperOutcome::NeedsApproval{}},
      {Status::enabled, true, whileOpen(kCouldNotRegister)},
      {Status::notFound, true, whileOpen(kCouldNotRegister)},
      {Status::requiresApproval, true, HelperOutcome::NeedsApproval{}},
  };
  for (const auto& row : rows) {
    // A fresh supervisor per row, since it remembers its child and the repair already tried.
    Harness h;
    // The first run leaves a live child 42 started because registering failed.
    h.world.status = Status::notRegistered;
    h.world.registerError = "Access denied";
    h.world.spawns = {42};
    h.world.pings = {silent, current(42)};
    h.ensureOne();

    h.world.status = row.status;
    h.world.pings = {current(row.childAnswers ? 42 : 500)};
    EXPECT_EQ(h.ensureOne(), row.outcome) << describe(row.status) << " child answers: " << row.childAnswers;
  }
}

TEST(HelperSupervisor, NegativeGraceMeansNoGracePings) {
  Harness h;
  HelperSupervisorOptions o = h.options(true);
  o.graceAttempts = -3;
  HelperSupervisor supervisor(h.ctx.get_executor(),
                              HelperServices{std::make_shared<FakeRegistration>(h.world),
                                             std::make_shared<FakeProbe>(h.world), std::make_shared<FakeSignature>(),
                                             std::make_shared<FakeHost>(h.world)},
                              o);
  // A grace ping would have taken the reply from 700 and ended the run healthy with no calls. The
  // calls below therefore show that the repair began right after the first silent ping.
  h.world.pings = {silent, current(700)};
  HelperOutcome outcome = async::runUntilDone(h.ctx, [&] { return supervisor.ensure(); });
  EXPECT_EQ(outcome, HelperOutcome(HelperOutcome::Background{}));
  EXPECT_EQ(h.world.calls, (std::vector<std::string>{"unregister", "register"}));
}

TEST(HelperSupervisor, OpenLoginItemsForwardsWithoutARun) {
  Harness h;
  h.supervisor.openLoginItems();
  EXPECT_EQ(h.world.calls, (std::vector<std::string>{"openLoginItems"}));
  // A run logs its diagnosis first, so an empty log shows that none began.
  EXPECT_TRUE(h.log.empty());
}

}  // namespace
}  // namespace kelvo
