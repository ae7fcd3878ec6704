// A server turn whose network drops mid-turn, against a real sshd behind a
// relay that the test cuts and restores: ssh gives up on the dead
// connection while the server's side never hears of it, so the tool goes on
// there until the daemon stops it, once the server answers again, even
// after a restart of the daemon. The keep-alives are shortened to seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/sshd/stalling_proxy.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "agents/tests/sshd/loopback_sshd.h"
#include "testing/component.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

const Remote::KeepAlive kQuickKeepAlive{1, 2};

// The processes whose command line holds `text`.
size_t processesWith(const std::string& text) {
  size_t found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid())) continue;
    std::string command = readFile(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.find(text) != std::string::npos) ++found;
  }
  return found;
}

// The parameter is the LogLevel of the user's ssh configuration: what the
// card says must not depend on it. QUIET would silence ssh altogether, but
// the daemon's own LogLevel on ssh's command line wins.
class FleetServerStops : public testing::FleetFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    const std::string missing = server_.start(false);
    KELVO_REQUIRE_COMPONENT("sshd", missing.empty(), missing);
    proxy_ = std::make_unique<testing::StallingProxy>(server_.port());
    server_.client(proxy_->port(), GetParam());
    const ServerReport installed =
        Remote::check(Server{"box", testing::kSshHost, "~"}, true, server_.ssh.string(), server_.env);
    ASSERT_EQ(installed.error, std::nullopt);
    testing::writeExecutable(server_.remoteHome / "block", "");
    auto backend = std::make_shared<RemoteBackend>();
    backend->ssh = server_.ssh.string();
    backend->keepAlive = kQuickKeepAlive;
    backends_.push_back(backend);
    reopen();
  }

  // As a restart of the daemon: a new fleet over the same data root.
  void reopen() {
    open();
    fleet_->sshExecutable = server_.ssh.string();
    fleet_->keepAlive = kQuickKeepAlive;
  }

  std::string failure(const AgentID& agent, const TurnID& turn) const {
    const auto& outcome = testing::turnOf(*fleet_, agent, turn).outcome;
    if (!outcome) return "(running)";
    const auto* failed = std::get_if<TurnStatusFailed>(&outcome->status);
    return failed ? failed->reason : "(not failed)";
  }

  // The tool, its connector or its pid file.
  bool leftOnServer(const std::string& turn, pid_t tool) {
    return fs::exists(server_.pidFile(turn)) || !testing::processGone(tool) ||
           processesWith("orvane-connector run " + turn) > 0;
  }

  AgentID remoteAgent() {
    return testing::addAgent(*fleet_, testing::candidateOf(Harness::claudeCode), OriginRemote{testing::kSshHost}, "~");
  }

  // Starts a turn whose tool blocks on the server, then cuts the network
  // (or resets the link) until the daemon gives the turn up; its tool keeps
  // running there.
  struct Lost {
    TurnID turn;
    pid_t tool = -1;
  };
  Lost loseTurn(const AgentID& agent, bool reset = false) {
    const TurnID turn = testing::queueTurn(*fleet_, agent);
    fleet_->start(agent, turn);
    EXPECT_TRUE(testing::pumpUntil(ctx_, [&] {
      return fs::exists(server_.record / "up") && readFile(server_.pidFile(turn.rawValue)).ends_with("\n");
    }));
    const pid_t tool = std::stoi("0" + readFile(server_.pidFile(turn.rawValue)));
    if (reset)
      proxy_->drop();
    else
      proxy_->cut();
    EXPECT_TRUE(
        testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty() && failure(agent, turn) != "(running)"; }));
    return {turn, tool};
  }

  // One second of the daemon's clock, and the tries of stops it brings.
  void tick() {
    clock_.advance(std::chrono::seconds(1));
    testing::drain(ctx_);
    EXPECT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); }));
  }

  // The journal's kinds from the first "turnWaiting" on.
  std::vector<std::string> kindsFromTheWait() const {
    auto kinds = testing::journalKinds(paths());
    kinds.erase(kinds.begin(), std::find(kinds.begin(), kinds.end(), "turnWaiting"));
    return kinds;
  }

  void expectWaiting(const AgentID& agent, const TurnID& turn) const {
    const Agent& a = fleet_->state.agents.at(agent);
    EXPECT_EQ(a.running, turn);
    EXPECT_EQ(a.activity, "Waiting to stop the last turn on orvane-test first.");
    EXPECT_FALSE(fs::exists(server_.pidFile(turn.rawValue))) << "it ran beside the old turn";
  }

  testing::LoopbackSshd server_{ctx_};
  std::unique_ptr<testing::StallingProxy> proxy_;
};

INSTANTIATE_TEST_SUITE_P(LogLevels, FleetServerStops, ::testing::Values("QUIET", "INFO"));

TEST_P(FleetServerStops, ATurnGivenUpOnIsStoppedOnItsServerOnceItAnswers) {
  const AgentID agent = remoteAgent();
  const Lost lost = loseTurn(agent);
  const TurnID& turn = lost.turn;
  const pid_t tool = lost.tool;
  EXPECT_EQ(failure(agent, turn),
            "The server orvane-test stopped answering, so the connection to it was closed. Orvane will continue it "
            "once it is stopped on the server.");
  // The server never heard of it: the tool still runs there.
  EXPECT_TRUE(leftOnServer(turn.rawValue, tool));
  EXPECT_FALSE(testing::processGone(tool));

  reopen();
  ASSERT_EQ(fleet_->leftovers.entries(), (std::vector<ServerLeftovers::Entry>{{testing::kSshHost, agent, turn}}));
  EXPECT_EQ(fs::status(ServerLeftovers::fileIn(paths().root)).permissions() & fs::perms::all, fs::perms(0600));
  fleet_->tryAllLeftovers();  // as the restart's recovery does, while the server is still away
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); }));
  EXPECT_FALSE(fleet_->leftovers.empty());

  proxy_->restore();
  clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
  const auto restored = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      testing::pumpUntil(ctx_, [&] { return !leftOnServer(turn.rawValue, tool) && fleet_->leftovers.empty(); }));
  EXPECT_EQ(readFile(server_.record / "term"), "term\n");
  EXPECT_LT(std::chrono::steady_clock::now() - restored, std::chrono::seconds(10));
  EXPECT_EQ(failure(agent, turn),
            "The server orvane-test stopped answering, so the connection to it was closed. Orvane will continue it "
            "once it is stopped on the server. The agent was stopped on the server.");
  fleet_.reset();
  open();
  EXPECT_TRUE(fleet_->leftovers.empty());
  EXPECT_TRUE(failure(agent, turn).ends_with("The agent was stopped on the server."));
}

// The link is reset before the tool has said a word: ssh says its session
// was up, so the tool may be running there, and it is stopped as any turn
// given up on.
TEST_P(FleetServerStops, AToolCutOffBeforeItsFirstLineIsStoppedToo) {
  testing::writeExecutable(server_.remoteHome / "quiet", "");
  const AgentID agent = remoteAgent();
  const Lost lost = loseTurn(agent, /*reset=*/true);
  EXPECT_EQ(fleet_->leftovers.entries(), (std::vector<ServerLeftovers::Entry>{{testing::kSshHost, agent, lost.turn}}))
      << failure(agent, lost.turn);
  EXPECT_FALSE(testing::processGone(lost.tool));

  proxy_->restore();
  clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
  EXPECT_TRUE(testing::pumpUntil(
      ctx_, [&] { return !leftOnServer(lost.turn.rawValue, lost.tool) && fleet_->leftovers.empty(); }));
}

// The network comes back 20 s after the daemon gave the turn up: its tool
// must be gone from the server within 30 s of that.
TEST_P(FleetServerStops, AToolCutOffIsGoneWithinHalfAMinuteOfItsLinksReturn) {
  const Lost lost = loseTurn(remoteAgent());
  const TurnID& turn = lost.turn;
  const pid_t tool = lost.tool;
  for (int second = 0; second < 20; ++second) tick();
  ASSERT_TRUE(leftOnServer(turn.rawValue, tool));

  proxy_->restore();
  const auto restored = std::chrono::steady_clock::now();
  int seconds = 0;
  while (!fleet_->leftovers.empty() && seconds < 60) {
    tick();
    ++seconds;
  }
  EXPECT_TRUE(testing::pumpUntil(ctx_, [&] { return !leftOnServer(turn.rawValue, tool); }));
  const auto real = std::chrono::duration<double>(std::chrono::steady_clock::now() - restored).count();
  EXPECT_LT(seconds + real, 30) << seconds << " s of retries, " << real << " s of stopping";
}

// A turn cut off by the network, silently or by a reset link, is continued
// in its session once its old tool there is stopped: its retry comes after
// the first delay, waits for the stop while the server is away, and hands
// the tool "Continue where you stopped." once the old one is gone.
TEST_P(FleetServerStops, ATurnCutOffIsContinuedOnceItsOldToolIsStopped) {
  for (const bool reset : {false, true}) {
    fs::remove_all(server_.record);
    const AgentID agent = remoteAgent();
    fleet_->record(EventSessionBound{agent, "5f0c2a61-3d7e-4b8a-9c1d-2e4f6a8b0c1d"});
    const Lost lost = loseTurn(agent, reset);
    fs::remove(server_.record / "up");  // the retry's tool says it again
    EXPECT_TRUE(failure(agent, lost.turn).ends_with(" Orvane will continue it once it is stopped on the server."))
        << failure(agent, lost.turn);
    const auto& turns = fleet_->state.agents.at(agent).turns;
    ASSERT_EQ(turns.size(), 2u) << failure(agent, lost.turn);
    const TurnID retry = turns.back().id;
    EXPECT_EQ(turns.back().ask, Fleet::continuePrompt);

    testing::drain(ctx_);  // the retry's wait begins
    for (double second = 0; second < fleet_->networkRetryDelays[0]; ++second) tick();
    expectWaiting(agent, retry);
    EXPECT_FALSE(testing::processGone(lost.tool));

    proxy_->restore();
    for (int second = 0; second < 60 && !fs::exists(server_.pidFile(retry.rawValue)); ++second) tick();
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(server_.pidFile(retry.rawValue)); }));
    EXPECT_TRUE(testing::processGone(lost.tool)) << "the retry ran beside the old tool";
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(server_.record / "up"); }));
    EXPECT_EQ(readFile(server_.record / "stdin"), Fleet::continuePrompt);
    EXPECT_NE(readFile(server_.record / "args").find("--resume"), std::string::npos);
    EXPECT_TRUE(failure(agent, lost.turn).ends_with("The agent was stopped on the server."));

    EXPECT_TRUE(std::holds_alternative<ReplyOk>(fleet_->stop(agent)));
    ASSERT_TRUE(
        testing::pumpUntil(ctx_, [&] { return fleet_->leftovers.empty() && !fleet_->running.contains(retry); }));
  }
}

// The next turn on the server comes while the stop of the last one is on
// its way and slow: it waits, saying so, and runs only once the old tool is
// gone.
class FleetServerWaits : public FleetServerStops {};
INSTANTIATE_TEST_SUITE_P(OneLogLevel, FleetServerWaits, ::testing::Values("QUIET"));

TEST_P(FleetServerWaits, ATurnWaitsForASlowStopUnderWayAndRunsOnceTheOldToolIsGone) {
  const AgentID agent = remoteAgent();
  const Lost lost = loseTurn(agent);
  proxy_->restore();
  testing::writeExecutable(server_.remoteHome / "slow-stop", "");
  clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(server_.record / "term"); }));
  ASSERT_FALSE(testing::processGone(lost.tool)) << "the stop should still be on its way";

  const TurnID next = testing::queueTurn(*fleet_, agent, "go on");
  fleet_->start(agent, next);
  testing::drain(ctx_);
  expectWaiting(agent, next);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(server_.pidFile(next.rawValue)); }));
  EXPECT_TRUE(testing::processGone(lost.tool)) << "the next turn ran beside the old one";
  EXPECT_EQ(kindsFromTheWait(), (std::vector<std::string>{"turnWaiting", "turnStoppedOnServer", "turnStarted"}));
}

// The stop fails while the server stays away: the next turn keeps waiting
// through every try, and runs once a stop lands.
TEST_P(FleetServerWaits, ATurnWaitsWhileTheStopFailsAndRunsOnceOneLands) {
  const AgentID agent = remoteAgent();
  const Lost lost = loseTurn(agent);
  const TurnID next = testing::queueTurn(*fleet_, agent, "go on");
  fleet_->start(agent, next);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); }));
  expectWaiting(agent, next);
  for (int second = 0; second < 20; ++second) tick();
  expectWaiting(agent, next);
  EXPECT_EQ(kindsFromTheWait(), std::vector<std::string>{"turnWaiting"});
  EXPECT_FALSE(testing::processGone(lost.tool));

  proxy_->restore();
  for (int second = 0; second < 60 && !fs::exists(server_.pidFile(next.rawValue)); ++second) tick();
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(server_.pidFile(next.rawValue)); }));
  EXPECT_TRUE(testing::processGone(lost.tool));
  EXPECT_EQ(kindsFromTheWait(), (std::vector<std::string>{"turnWaiting", "turnStoppedOnServer", "turnStarted"}));
}

// The server's host key changes, or it refuses the login, while a turn
// waits for the stop of the last one there: the wait ends at the first
// refused stop, saying why and what to do, and the stop lands once the
// server is mended. The user's Stop of a waiting turn stops it.
TEST_P(FleetServerWaits, AWaitThatCannotEndSaysWhyAndEndsAndStopStopsOne) {
  const fs::path knownHosts = server_.localHome / ".ssh/known_hosts";
  const fs::path authorized = server_.dir_ / "authorized_keys";
  const struct {
    std::string name;
    std::function<void()> refuse;
    std::optional<std::string> said;
  } cases[] = {
      {"re-keyed",
       [&] {
         server_.dir_.write("local/.ssh/known_hosts",
                            std::string(testing::kSshHost) + " " + readFile(server_.dir_ / "user_key.pub"));
       },
       "Cannot stop the last turn on orvane-test: ssh refuses its host key, which changed. Check the server's host "
       "key, then ask again."},
      {"login refused", [&] { server_.dir_.write("authorized_keys", ""); },
       "Cannot stop the last turn on orvane-test: it refused the login. Check your ssh login to orvane-test, then "
       "ask again."},
      {"stopped by the user", [&] { proxy_->cut(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string hosts = readFile(knownHosts), keys = readFile(authorized);
    const AgentID agent = remoteAgent();
    const Lost lost = loseTurn(agent);
    proxy_->restore();
    c.refuse();
    const TurnID next = testing::queueTurn(*fleet_, agent, "go on");
    fleet_->start(agent, next);
    if (c.said) {
      ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return failure(agent, next) != "(running)"; })) << c.name;
      EXPECT_EQ(failure(agent, next), *c.said);
      EXPECT_FALSE(fleet_->state.agents.at(agent).running);
      // The server's row in Settings, once checked, says the same.
      const Server box{"box", testing::kSshHost, "~"};
      const ServerReport report = checkServer(box);
      EXPECT_EQ(report.error, c.said->substr(0, c.said->find(", then ask again.")) + ".");
    } else {
      testing::drain(ctx_);
      expectWaiting(agent, next);
      EXPECT_TRUE(std::holds_alternative<ReplyOk>(fleet_->stop(agent)));
      const TurnOutcome& outcome = *testing::turnOf(*fleet_, agent, next).outcome;
      EXPECT_TRUE(std::holds_alternative<TurnStatusStopped>(outcome.status));
      EXPECT_EQ(outcome.summary.raw(), "Stopped.");
    }
    EXPECT_FALSE(fleet_->leftovers.empty()) << c.name;
    EXPECT_FALSE(testing::processGone(lost.tool)) << c.name;

    // Mended: the schedule lands the stop, and the ended turn never ran.
    server_.dir_.write("local/.ssh/known_hosts", hosts);
    server_.dir_.write("authorized_keys", keys);
    proxy_->restore();
    for (int second = 0; second < 30 && !fleet_->leftovers.empty(); ++second) tick();
    EXPECT_TRUE(fleet_->leftovers.empty()) << c.name;
    EXPECT_TRUE(testing::pumpUntil(ctx_, [&] { return testing::processGone(lost.tool); })) << c.name;
    EXPECT_FALSE(fs::exists(server_.record / "stdin") && readFile(server_.record / "stdin") == "go on") << c.name;
  }
}

// A login script on the server prints "Permission denied" and the
// session then drops: ssh's own last words are of the drop, so the stop
// did not reach the server, and the turn waiting for it waits on. It runs
// once the script is gone and the stop lands.
TEST_P(FleetServerWaits, ALoginScriptsPermissionDeniedIsNoRefusedLogin) {
  const AgentID agent = remoteAgent();
  const Lost lost = loseTurn(agent);
  proxy_->restore();
  const fs::path rc = server_.remoteHome / ".ssh/rc";
  const fs::path ran = server_.dir_ / "rc-ran";
  server_.dir_.write("remote/.ssh/rc", "touch '" + ran.string() +
                                           "'\necho 'Permission denied' >&2\nsleep 0.2\n"
                                           "read -r _ _ _ session _ < /proc/$PPID/stat\nkill -9 \"$session\"\n");
  const TurnID next = testing::queueTurn(*fleet_, agent, "go on");
  fleet_->start(agent, next);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); }));
  ASSERT_TRUE(fs::exists(ran)) << "the stop never reached the login script";
  expectWaiting(agent, next);
  EXPECT_TRUE(fleet_->stopsBlocked.empty());
  EXPECT_FALSE(testing::processGone(lost.tool));

  fs::remove(rc);
  for (int second = 0; second < 30 && !fs::exists(server_.pidFile(next.rawValue)); ++second) tick();
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(server_.pidFile(next.rawValue)); }));
  EXPECT_TRUE(testing::processGone(lost.tool));
  EXPECT_EQ(kindsFromTheWait(), (std::vector<std::string>{"turnWaiting", "turnStoppedOnServer", "turnStarted"}));
}

// The server refuses connections when the user replies to its agent: the
// reply's turn fails on the network without reaching the tool, and its
// retry hands the tool the reply, not a bare continuation of the session.
TEST_P(FleetServerWaits, AReplySentWhileTheServerRefusesReachesTheToolOnItsRetry) {
  fs::remove(server_.remoteHome / "block");
  const AgentID agent = remoteAgent();
  fleet_->record(EventSessionBound{agent, "5f0c2a61-3d7e-4b8a-9c1d-2e4f6a8b0c1d"});
  server_.client(testing::freeLoopbackPort(), GetParam());
  const std::string reply = "Yes, add tests as well.";
  const TurnID turn = testing::queueTurn(*fleet_, agent, reply);
  fleet_->start(agent, turn);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return failure(agent, turn) != "(running)"; }));
  EXPECT_NE(failure(agent, turn).find("Connection refused"), std::string::npos) << failure(agent, turn);
  const auto& turns = fleet_->state.agents.at(agent).turns;
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns.back().ask, reply);

  server_.client(proxy_->port(), GetParam());
  testing::drain(ctx_);  // the retry's wait begins
  clock_.advance(async::seconds(fleet_->networkRetryDelays[0]));
  const TurnID retry = turns.back().id;
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return testing::turnOf(*fleet_, agent, retry).outcome.has_value(); }));
  EXPECT_EQ(readFile(server_.record / "stdin"), reply);
}

}  // namespace
}  // namespace kelvo
