// Server turns given up on, with an ssh stand-in: which contacts send the
// connector's stop, what is kept while the server does not answer, and what
// the card says once the stop has landed. The real network drop is in
// sshd/fleet_server_stops_test.cpp.
#include <algorithm>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "agents/tests/remote_support.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

const std::string kLost = "The connection to the server box was lost.";

class FleetServerStops : public testing::FleetFixture {
 protected:
  // Every call is logged by its remote command line; the server answers
  // stops and doctors only while `answers` exists, a stop is on its way as
  // long as `hold` exists and finds no tool while `gone` exists, and every run
  // loses its connection right after the tool's first line. While `tool`
  // exists a run's tool works on instead, until a stop ends it; its end
  // comes back over the link only while `endsBack` exists, and ssh ends on
  // SIGINT as the real one does. ssh's own words go to its log ("$2",
  // after -E): a lost run's from `words`, a refusal's from `refusal`; the
  // server's to standard error, from `printed`.
  void SetUp() override {
    const std::string ssh = testing::writeExecutable(dir_ / "bin" / "ssh", R"(#!/bin/sh
for last; do :; done
printf '%s\n' "$last" >> ")" + calls_.string() + R"("
case $last in
  *"'run'"*)
    cat > ")" + input_.string() + R"("; echo '{"type":"system"}'
    if [ ! -e ")" + tool_.string() + R"(" ]; then
      [ ! -e ")" + words_.string() + R"(" ] || cat ")" + words_.string() + R"(" >> "$2"
      [ ! -e ")" + printed_.string() + R"(" ] || cat ")" + printed_.string() + R"(" >&2
      exit 255
    fi
    trap 'exit 255' INT
    while [ -e ")" + tool_.string() + R"(" ] || [ ! -e ")" + endsBack_.string() +
                                                                               R"(" ]; do sleep 0.02; done
    exit 143 ;;
  *"'stop'"*) while [ -e ")" + hold_.string() + R"(" ]; do sleep 0.02; done ;;
esac
if [ -e ")" + refusal_.string() + R"(" ] || [ -e ")" + printed_.string() + R"(" ]; then
  [ ! -e ")" + refusal_.string() + R"(" ] || cat ")" + refusal_.string() + R"(" >> "$2"
  [ ! -e ")" + printed_.string() + R"(" ] || cat ")" + printed_.string() + R"(" >&2
  exit 255
fi
[ -e ")" + answers_.string() + R"(" ] || exit 255
case $last in
  *"'stop'"*)
    refused=")" + refusedWith_.string() + R"("
    if [ -e "$refused" ]; then code=$(cat "$refused"); exit $code; fi
    rm -f ")" + tool_.string() + R"("
    [ -e ")" + gone_.string() + R"(" ] || echo stopped ;;
  *"'doctor'"*) printf 'claude\t/c\t1\tplan:max\n' ;;
esac
)")
                                .string();
    auto backend = std::make_shared<RemoteBackend>();
    backend->ssh = ssh;
    backends_.push_back(backend);
    open();
    fleet_->sshExecutable = ssh;
    Settings settings;
    settings.servers = {Server{"box", "box", "~"}, Server{"other", "other", "~"}};
    fleet_->record(EventSettingsChanged{settings});
    agent_ = testing::addAgent(*fleet_, testing::candidateOf(Harness::claudeCode), OriginRemote{"box"}, "~");
  }

  // A fleet over the same data root, as after a restart. A lost turn is
  // not retried here, where stops are looked at alone; the retry of a lost
  // link has a test of its own.
  Fleet& open() {
    Fleet& fleet = FleetFixture::open();
    fleet.networkRetryDelays.clear();
    return fleet;
  }

  // A turn on the server that loses its connection, run to its end.
  TurnID lostTurn() {
    const TurnID turn = testing::queueTurn(*fleet_, agent_);
    fleet_->start(agent_, turn);
    EXPECT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(turn) && fleet_->clearingHosts.empty(); }));
    return turn;
  }
  bool ended(const TurnID& turn) const { return testing::turnOf(*fleet_, agent_, turn).outcome.has_value(); }
  std::string reason(const TurnID& turn) const {
    return std::get<TurnStatusFailed>(testing::turnOf(*fleet_, agent_, turn).outcome->status).reason;
  }
  // The connector subcommands sent, with their turn ids.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream lines(readFile(calls_));
    for (std::string line; std::getline(lines, line);) {
      const auto sub = line.find("' '");
      out.push_back(sub == std::string::npos ? line : line.substr(sub + 3));
    }
    fs::remove(calls_);
    return out;
  }
  static std::string stopOf(const TurnID& turn) { return "stop' '" + turn.rawValue + "'"; }
  static bool isRunOf(const std::string& call, const TurnID& turn) {
    return call.starts_with("run' '" + turn.rawValue);
  }

  // Runs the fleet's handlers for a while, for what must not happen.
  void pumpFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    testing::pumpUntil(ctx_, [&] { return std::chrono::steady_clock::now() >= end; });
  }
  // Why an ask to the agent would be refused, as the ask panel previews it.
  std::string refusedAsk() {
    Ask ask;
    ask.text = "go on";
    ask.target = agent_;
    const RoutePlan plan = async::runUntilDone(
        ctx_, [&] { return asio::co_spawn(fleet_->serial().strand(), fleet_->preview(ask), async::use_awaitable); });
    const auto* refused = std::get_if<RouteUnavailable>(&plan);
    return refused ? refused->reason : "(not refused)";
  }
  // The agent shows the turn at work, saying why it waits.
  void expectWaiting(const TurnID& turn) const {
    const Agent& a = fleet_->state.agents.at(agent_);
    EXPECT_EQ(a.running, turn);
    EXPECT_EQ(a.activity, "Waiting to stop the last turn on box first.");
    EXPECT_EQ(a.phase(), AgentPhase::working);
    EXPECT_FALSE(ended(turn));
  }

  fs::path calls_ = dir_ / "calls";
  fs::path answers_ = dir_ / "answers";
  fs::path hold_ = dir_ / "hold";
  fs::path gone_ = dir_ / "gone";
  fs::path refusal_ = dir_ / "refusal";  // what ssh says when it refuses
  fs::path printed_ = dir_ / "printed";  // what the server prints before it exits with 255
  fs::path words_ = dir_ / "words";      // ssh's words for a lost run
  fs::path input_ = dir_ / "input";      // the last run's standard input
  fs::path tool_ = dir_ / "tool";
  fs::path refusedWith_ = dir_ / "refused-with";  // the exit code of a stop the server refuses
  fs::path endsBack_ = dir_ / "ends-back";
  AgentID agent_;
};

TEST_F(FleetServerStops, AStopWaitsForTheServerAndIsNotedOnTheCardOnceItLands) {
  const TurnID lost = lostTurn();
  EXPECT_EQ(reason(lost), kLost);
  const auto first = calls();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(isRunOf(first[0], lost));
  EXPECT_EQ(first[1], stopOf(lost)) << "tried at once, and the server did not answer";
  EXPECT_EQ(fleet_->leftovers.entries(), (std::vector<ServerLeftovers::Entry>{{"box", agent_, lost}}));

  // Still not answering when the periodic try comes; a restart keeps the list.
  clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(calls_) && fleet_->clearingHosts.empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{stopOf(lost)});
  open();
  fleet_->sshExecutable = (dir_ / "bin" / "ssh").string();
  EXPECT_EQ(fleet_->leftovers.entries(), (std::vector<ServerLeftovers::Entry>{{"box", agent_, lost}}));

  // A check that reaches the server is a contact.
  std::ofstream(answers_).put('\n');
  const Server box{"box", "box", "~"};
  const ServerReport report = checkServer(box);
  EXPECT_FALSE(report.error);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->leftovers.empty(); }));
  EXPECT_EQ(calls(), (std::vector<std::string>{"doctor'", stopOf(lost)}));
  EXPECT_EQ(reason(lost), kLost + " The agent was stopped on the server.");
  EXPECT_EQ(testing::journalKinds(paths()).back(), "turnStoppedOnServer");
}

// The next turn on that server starts only after the stop of the one it may
// continue: a resumed session never runs beside its old tool.
TEST_F(FleetServerStops, TheNextTurnOnTheServerStartsAfterTheStop) {
  const TurnID lost = lostTurn();
  calls();
  std::ofstream(answers_).put('\n');
  const TurnID next = testing::queueTurn(*fleet_, agent_);
  fleet_->start(agent_, next);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(next) && fleet_->clearingHosts.empty(); }));
  const auto sent = calls();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], stopOf(lost));
  EXPECT_TRUE(isRunOf(sent[1], next));
  EXPECT_EQ(reason(lost), kLost + " The agent was stopped on the server.");
}

// A turn cut off by a lost link failed on the network, whatever ssh's words
// for the loss: its card says it goes on, its retry waits for the old
// tool's stop there, and the agent is then continued with "Continue where
// you stopped." in its session. Lost again, it is retried again.
TEST_F(FleetServerStops, ATurnCutOffByALostLinkIsContinuedOnceItsStopLands) {
  const std::string goesOn = "Orvane will continue it once it is stopped on the server.";
  const struct {
    std::string ssh;     // ssh's log
    std::string server;  // the server's stream, where ssh writes its closing line
    std::string reason;
  } cases[] = {
      {"client_loop: send disconnect: Broken pipe\r\n", "", "client_loop: send disconnect: Broken pipe. " + goesOn},
      {"Timeout, server box not responding.\r\n", "", "Timeout, server box not responding. " + goesOn},
      {"Connection reset by 10.0.0.2 port 22\r\n", "", "Connection reset by 10.0.0.2 port 22. " + goesOn},
      {"", "Error: half a line\nConnection to box closed by remote host.\r\n",
       "Connection to box closed by remote host. " + goesOn},
      {"", "", kLost + " " + goesOn},
  };
  for (const auto& c : cases) {
    fleet_->networkRetryDelays = {20, 90, 300};
    agent_ = testing::addAgent(*fleet_, testing::candidateOf(Harness::claudeCode), OriginRemote{"box"}, "~");
    fleet_->record(EventSessionBound{agent_, "s-1"});
    std::ofstream(words_) << c.ssh;
    std::ofstream(printed_) << c.server;
    const TurnID lost = lostTurn();
    fs::remove(printed_);
    EXPECT_EQ(reason(lost), c.reason);
    const auto& turns = fleet_->state.agents.at(agent_).turns;
    ASSERT_EQ(turns.size(), 2u) << c.reason;
    const TurnID retry = turns.back().id;
    EXPECT_EQ(turns.back().ask, Fleet::continuePrompt);
    EXPECT_EQ(turns.back().retryOf, lost);
    calls();

    // Due while the server is still away: it waits for the stop.
    testing::drain(ctx_);  // the retry's wait begins
    clock_.advance(async::seconds(fleet_->networkRetryDelays[0]));
    testing::drain(ctx_);
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); }));
    expectWaiting(retry);
    for (const auto& call : calls()) EXPECT_EQ(call, stopOf(lost));

    std::ofstream(answers_).put('\n');
    clock_.advance(async::seconds(fleet_->leftoverRetryLongest));
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(retry) && fleet_->clearingHosts.empty(); }));
    const auto sent = calls();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], stopOf(lost));
    EXPECT_TRUE(isRunOf(sent[1], retry));
    EXPECT_NE(sent[1].find("'--resume' 's-1'"), std::string::npos) << sent[1];
    EXPECT_EQ(readFile(input_), Fleet::continuePrompt);
    EXPECT_EQ(reason(lost), c.reason + " The agent was stopped on the server.");
    // Its own link lost as well: the second of a row.
    EXPECT_NE(reason(retry).find(goesOn), std::string::npos) << reason(retry);
    EXPECT_EQ(fleet_->networkFailuresInARow(agent_), 2);
    EXPECT_EQ(fleet_->state.agents.at(agent_).turns.back().retryOf, retry);
    // Its next retry is not this test's.
    EXPECT_TRUE(std::holds_alternative<ReplyOk>(fleet_->stop(agent_)));
    fs::remove(answers_);
  }
}

// A restart while a turn runs on the server (its link down, the old
// daemon's end told the server nothing): recovery puts it on the list and
// the next turn there waits for its stop. A turn that never started says so,
// and no stop is sent for it.
TEST_F(FleetServerStops, ARestartLeavesTheTurnInFlightToBeStoppedAndTheNextWaitsForIt) {
  const TurnID running = testing::queueTurn(*fleet_, agent_);
  fleet_->emit(EventTurnStarted{agent_, running});
  const TurnID queued = testing::queueTurn(*fleet_, agent_, "go on");
  open();
  fleet_->sshExecutable = (dir_ / "bin" / "ssh").string();
  onFleet([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(calls_) && fleet_->clearingHosts.empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{stopOf(running)});
  EXPECT_EQ(fleet_->leftovers.entries(), (std::vector<ServerLeftovers::Entry>{{"box", agent_, running}}));
  EXPECT_EQ(reason(running), TurnOutcome::interruptedReason());
  EXPECT_EQ(reason(queued), "Orvane stopped before this turn started.");

  const TurnID next = testing::queueTurn(*fleet_, agent_, "and now");
  fleet_->start(agent_, next);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(calls_) && fleet_->clearingHosts.empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{stopOf(running)});
  expectWaiting(next);
  std::ofstream(answers_).put('\n');
  clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(next) && fleet_->clearingHosts.empty(); }));
  const auto sent = calls();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], stopOf(running));
  EXPECT_TRUE(isRunOf(sent[1], next));
  EXPECT_EQ(reason(running), TurnOutcome::interruptedReason() + " The agent was stopped on the server.");
}

// A start after a kill ends what the killed daemon's turns left running
// here, a server turn's ssh too, which ends its tool there when the server
// hears of it: the stop then finds nothing, yet Orvane stopped the agent.
// A turn whose ssh was gone by then ended there on its own.
TEST_F(FleetServerStops, ATurnWhoseSshTheStartEndedWasStoppedByUs) {
  std::ofstream(answers_).put('\n');
  std::ofstream(gone_).put('\n');
  for (const bool ended : {true, false}) {
    const TurnID running = testing::queueTurn(*fleet_, agent_);
    fleet_->emit(EventTurnStarted{agent_, running});
    open();
    fleet_->sshExecutable = (dir_ / "bin" / "ssh").string();
    if (ended) fleet_->endedAtStart = {running};
    onFleet([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->leftovers.empty() && fleet_->clearingHosts.empty(); }));
    EXPECT_EQ(calls(), std::vector<std::string>{stopOf(running)});
    EXPECT_EQ(reason(running), TurnOutcome::interruptedReason() + (ended ? " The agent was stopped on the server."
                                                                         : " It is no longer running on the server."));
  }
}

// The disk refuses the list (here its new file's name is taken by a
// folder): the list is kept and written once it can be, on the journal's
// schedule for what it holds or with the next journal write that lands,
// whichever way that goes to the file, so a restart finds it.
TEST_F(FleetServerStops, AListTheDiskRefusedIsWrittenOnceItCanBe) {
  const fs::path file = ServerLeftovers::fileIn(paths().root);
  const fs::path blocked = file.string() + ".new";
  for (const std::string how :
       {"on the schedule", "with the next event appended", "with the next change", "with the next change set aside"}) {
    fs::create_directories(blocked);
    const TurnID lost = lostTurn();
    calls();
    EXPECT_TRUE(fleet_->leftovers.unsaved()) << how;
    EXPECT_EQ(readFile(file).find(lost.rawValue), std::string::npos) << how;
    fs::remove(blocked);
    if (how == "on the schedule") {
      clock_.advance(async::seconds(fleet_->unsavedRetrySeconds - 1));
      testing::drain(ctx_);
      EXPECT_TRUE(fleet_->leftovers.unsaved()) << how;
      clock_.advance(async::seconds(1));
    } else if (how == "with the next event appended") {
      fleet_->emit(EventAgentSeen{agent_});
    } else if (how == "with the next change") {
      fleet_->record(EventAgentSeen{agent_});
    } else {
      // Long enough for the journal's own thread to write it.
      Fleet::Change change(*fleet_);
      fleet_->emit(EventSessionBound{AgentID("a-elsewhere"), std::string(Fleet::kWriteAside, 'r')});
      change.commitAside();
    }
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return !fleet_->leftovers.unsaved(); })) << how;
    EXPECT_NE(readFile(file).find(lost.rawValue), std::string::npos) << how;
    open();
    fleet_->sshExecutable = (dir_ / "bin" / "ssh").string();
    EXPECT_EQ(fleet_->leftovers.entries(), (std::vector<ServerLeftovers::Entry>{{"box", agent_, lost}})) << how;
    fleet_->leftovers.remove(lost);
  }
}

// The disk refuses the list and the daemon is killed before it could
// write it (the fleet goes without its graceful save): the journal holds
// the turn as given up on, so the next start puts it back on the list. Once
// its stop has landed, no start sends it again.
TEST_F(FleetServerStops, AKillBeforeTheListWasWrittenLosesNoTurnToStop) {
  const fs::path blocked = ServerLeftovers::fileIn(paths().root).string() + ".new";
  const auto restart = [&] {
    open();
    fleet_->sshExecutable = (dir_ / "bin" / "ssh").string();
    onFleet([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
    // Recovery's own try, still on its way under load, would take the tick
    // below and fail, the server not yet answering.
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); }));
  };
  fs::create_directories(blocked);
  const TurnID lost = lostTurn();
  calls();
  ASSERT_TRUE(fleet_->leftovers.unsaved());
  fs::remove(blocked);
  restart();
  EXPECT_EQ(fleet_->leftovers.entries(), (std::vector<ServerLeftovers::Entry>{{"box", agent_, lost}}));
  EXPECT_FALSE(fleet_->leftovers.unsaved());

  std::ofstream(answers_).put('\n');
  clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->leftovers.empty() && fleet_->clearingHosts.empty(); }));
  EXPECT_EQ(reason(lost), kLost + " The agent was stopped on the server.");
  calls();
  restart();
  EXPECT_TRUE(fleet_->leftovers.empty());
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(calls_)) << "a stop went out again";
}

// The user stops a turn while its tool works on the server: the stop goes
// there through the list, once it lands, whatever the link did meanwhile
// and whenever the tool's end comes back; the card says so, ssh's end after
// it is no lost link, and no restart sends it again.
TEST_F(FleetServerStops, AStopOfATurnAtWorkLandsOnceAndItsCardSaysSo) {
  const struct {
    std::string name;
    bool linkUp, endComesBack, slowStop;
    size_t stops;  // sent until one landed
  } cases[] = {
      {"the tool's end comes back", true, true, false, 1},
      {"the tool's end is lost on the way", true, false, false, 1},
      {"a slow stop", true, false, true, 1},
      {"the link is down until later", false, false, false, 2},
  };
  for (const auto& c : cases) {
    std::ofstream(tool_).put('\n');
    if (c.linkUp) std::ofstream(answers_).put('\n');
    if (c.endComesBack) std::ofstream(endsBack_).put('\n');
    if (c.slowStop) std::ofstream(hold_).put('\n');
    const TurnID turn = testing::queueTurn(*fleet_, agent_);
    fleet_->start(agent_, turn);
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(calls_) && fleet_->running.contains(turn); }));
    pumpFor(std::chrono::milliseconds(100));  // the tool's first line
    ASSERT_TRUE(std::holds_alternative<ReplyOk>(fleet_->stop(agent_))) << c.name;
    if (c.slowStop) {
      pumpFor(std::chrono::milliseconds(200));
      EXPECT_FALSE(ended(turn)) << c.name;
      clock_.advance(async::seconds(fleet_->ownStopGrace));
      ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(turn); })) << c.name;
      fs::remove(hold_);
    }
    if (!c.linkUp) {
      ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(turn) && fleet_->clearingHosts.empty(); })) << c.name;
      EXPECT_EQ(testing::turnOf(*fleet_, agent_, turn).outcome->leftRunningOn, "box") << c.name;
      std::ofstream(answers_).put('\n');
      clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
    }
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] {
      return ended(turn) && fleet_->leftovers.empty() && fleet_->clearingHosts.empty() && !fs::exists(tool_);
    })) << c.name;
    const TurnOutcome& outcome = *testing::turnOf(*fleet_, agent_, turn).outcome;
    EXPECT_EQ(outcome.status, TurnStatus(TurnStatusStopped{"The agent was stopped on the server."})) << c.name;
    EXPECT_EQ(outcome.leftRunningOn, std::nullopt) << c.name;
    const auto sent = calls();
    EXPECT_EQ(static_cast<size_t>(std::count(sent.begin(), sent.end(), stopOf(turn))), c.stops) << c.name;
    EXPECT_EQ(sent.size(), c.stops + 1) << c.name << ": only its run and its stops";
    EXPECT_TRUE(fleet_->stoppingOnServer.empty() && fleet_->settledBeforeTheEnd.empty()) << c.name;

    for (int restart = 0; restart < 2; ++restart) {
      open();
      fleet_->sshExecutable = (dir_ / "bin" / "ssh").string();
      onFleet([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
      pumpFor(std::chrono::milliseconds(100));
      EXPECT_TRUE(fleet_->leftovers.empty()) << c.name;
    }
    EXPECT_FALSE(fs::exists(calls_)) << c.name << ": a stop went out again";
    fs::remove(answers_);
    fs::remove(endsBack_);
  }
}

// A stop that cannot ever land is given up: the connector is missing on the
// server, or the server refuses the stop. It leaves the list and the
// journal's mark, the card says so, and no start sends it again.
TEST_F(FleetServerStops, AStopRefusedForGoodIsGivenUpAndSaysSo) {
  const struct {
    const char* code;
    std::string said;
  } cases[] = {
      {"127", " It could not be stopped on the server: the connector is not there."},
      {"1", " It could not be stopped on the server, which refused the stop."},
  };
  for (const auto& c : cases) {
    const TurnID lost = lostTurn();
    calls();
    std::ofstream(answers_).put('\n');
    std::ofstream(refusedWith_) << c.code;
    clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->leftovers.empty() && fleet_->clearingHosts.empty(); }));
    EXPECT_EQ(calls(), std::vector<std::string>{stopOf(lost)}) << c.code;
    EXPECT_EQ(reason(lost), kLost + c.said);
    EXPECT_EQ(testing::turnOf(*fleet_, agent_, lost).outcome->leftRunningOn, std::nullopt);

    open();
    fleet_->sshExecutable = (dir_ / "bin" / "ssh").string();
    onFleet([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(fleet_->leftovers.empty()) << c.code;
    EXPECT_FALSE(fs::exists(calls_)) << c.code << ": a stop went out again";
    EXPECT_EQ(reason(lost), kLost + c.said);
    fs::remove(answers_);
    fs::remove(refusedWith_);
  }
}

// A server removed from Settings is never used again: its stops leave the
// list and the journal's marks, the cards say so, a turn that waited for
// them ends saying why, and nothing goes there later, a turn made after
// the removal, a restart or an ask to its agent included, until the server
// is added again.
TEST_F(FleetServerStops, ARemovedServerIsNeverUsedAgain) {
  const TurnID lost = lostTurn();
  const TurnID next = testing::queueTurn(*fleet_, agent_, "go on");
  fleet_->start(agent_, next);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); }));
  expectWaiting(next);
  calls();

  Settings without = fleet_->state.settings;
  std::erase_if(without.servers, [](const Server& s) { return s.host == "box"; });
  const Reply reply = onFleet([&]() -> async::awaitable<Reply> { co_return fleet_->settings(without); });
  ASSERT_TRUE(std::holds_alternative<ReplyOk>(reply));
  EXPECT_TRUE(fleet_->leftovers.empty());
  EXPECT_EQ(reason(lost), kLost + " Its server was removed from Settings, so it was not stopped there.");
  EXPECT_EQ(testing::turnOf(*fleet_, agent_, lost).outcome->leftRunningOn, std::nullopt);
  ASSERT_TRUE(ended(next));
  EXPECT_EQ(reason(next), "Its server was removed from Settings, so this turn did not start.");
  EXPECT_FALSE(fleet_->state.agents.at(agent_).running);

  const TurnID later = testing::queueTurn(*fleet_, agent_, "made before, started after");
  fleet_->start(agent_, later);
  EXPECT_EQ(reason(later), "Its server was removed from Settings, so this turn did not start.");
  EXPECT_EQ(refusedAsk(), "The server box was removed from Settings. Add it again to go on there.");
  for (int second = 0; second < 30; ++second) clock_.advance(std::chrono::seconds(1));
  pumpFor(std::chrono::milliseconds(100));
  open();
  fleet_->sshExecutable = (dir_ / "bin" / "ssh").string();
  onFleet([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(refusedAsk(), "The server box was removed from Settings. Add it again to go on there.");
  EXPECT_FALSE(fs::exists(calls_)) << "something went to the removed server";

  // Back in Settings, it serves again.
  Settings with = fleet_->state.settings;
  with.servers.push_back(Server{"box", "box", "~"});
  ASSERT_TRUE(
      std::holds_alternative<ReplyOk>(onFleet([&]() -> async::awaitable<Reply> { co_return fleet_->settings(with); })));
  std::ofstream(answers_).put('\n');
  EXPECT_EQ(refusedAsk(), "(not refused)");
  const TurnID again = testing::queueTurn(*fleet_, agent_, "and now");
  fleet_->start(agent_, again);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(again) && fleet_->clearingHosts.empty(); }));
  const auto sent = calls();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& c) { return isRunOf(c, again); }));
}

// A stop on its way as its server is removed is that turn's last: its card
// says what it found, once, and nothing more goes there. One that does not
// land leaves the card saying it was not stopped there.
TEST_F(FleetServerStops, AStopOnItsWayAsItsServerIsRemovedSaysWhatItFound) {
  const struct {
    std::string name;
    bool lands;
    std::string said;
  } cases[] = {
      {"it lands", true, " The agent was stopped on the server."},
      {"it is refused", false, " Its server was removed from Settings, so it was not stopped there."},
  };
  for (const auto& c : cases) {
    Settings with = fleet_->state.settings;
    with.servers = {Server{"box", "box", "~"}};
    ASSERT_TRUE(std::holds_alternative<ReplyOk>(
        onFleet([&]() -> async::awaitable<Reply> { co_return fleet_->settings(with); })));
    const TurnID lost = lostTurn();
    calls();
    std::ofstream(hold_).put('\n');
    clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(calls_); })) << c.name;

    Settings without = fleet_->state.settings;
    without.servers.clear();
    ASSERT_TRUE(std::holds_alternative<ReplyOk>(
        onFleet([&]() -> async::awaitable<Reply> { co_return fleet_->settings(without); })));
    EXPECT_EQ(reason(lost), kLost) << c.name << ": said before the stop came back";
    std::ofstream(answers_).put('\n');
    if (!c.lands) std::ofstream(refusedWith_) << "1";
    fs::remove(hold_);
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); })) << c.name;
    EXPECT_EQ(reason(lost), kLost + c.said) << c.name;
    EXPECT_EQ(testing::turnOf(*fleet_, agent_, lost).outcome->leftRunningOn, std::nullopt) << c.name;
    clock_.advance(async::seconds(fleet_->leftoverRetryLongest));
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(calls(), std::vector<std::string>{stopOf(lost)}) << c.name << ": only the stop on its way";
    fs::remove(answers_);
    fs::remove(refusedWith_);
  }
}

// A network retry that waits for its server's stops when the daemon ends
// is kept: shown waiting, it goes 20 s after the next start, and no sooner
// even when the stop lands first.
TEST_F(FleetServerStops, ARetryWaitingForItsServerGoesTwentySecondsAfterARestart) {
  const TurnID lost = lostTurn();
  calls();
  const TurnID first = testing::queueTurn(*fleet_, agent_, "write the docs");
  const std::string refused = "ssh: connect to host box port 22: Connection refused";
  fleet_->record(EventTurnEnded{agent_, first, TurnOutcome::said(TurnStatusFailed{refused}, refused, ModelID("m"))});
  const TurnID retry = TurnID::make();
  fleet_->record(
      EventTurnRouted{agent_, retry, "write the docs", testing::turnOf(*fleet_, agent_, first).decision, first});
  fleet_->record(EventTurnWaiting{agent_, retry, Fleet::waitingSentence("box")});

  FleetFixture::open();  // retries on their usual delays
  fleet_->sshExecutable = (dir_ / "bin" / "ssh").string();
  onFleet([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); }));
  expectWaiting(retry);
  EXPECT_EQ(calls(), std::vector<std::string>{stopOf(lost)}) << "the start's own try";
  std::ofstream(answers_).put('\n');
  testing::drain(ctx_);
  clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->leftovers.empty() && fleet_->clearingHosts.empty(); }));
  for (int second = 5; second < 19; ++second) clock_.advance(std::chrono::seconds(1));
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(calls(), std::vector<std::string>{stopOf(lost)}) << "the retry went before its time";
  expectWaiting(retry);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(retry) && fleet_->clearingHosts.empty(); }));
  const auto sent = calls();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(isRunOf(sent[0], retry));
  EXPECT_EQ(testing::turnOf(*fleet_, agent_, retry).ask, "write the docs");
}

// A stop whose server has not answered for a week is given up, once, with
// its sentence; until then it is tried on its schedule.
TEST_F(FleetServerStops, AStopUnansweredForAWeekIsGivenUp) {
  const TurnID lost = lostTurn();
  calls();
  clock_.advance(async::seconds(7 * 24 * 3600 - 60));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(calls_) && fleet_->clearingHosts.empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{stopOf(lost)});
  EXPECT_EQ(reason(lost), kLost);
  for (int second = 0; second < 120 && !fleet_->leftovers.empty(); ++second) {
    clock_.advance(std::chrono::seconds(1));
    testing::drain(ctx_);
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); }));
  }
  EXPECT_TRUE(fleet_->leftovers.empty());
  EXPECT_EQ(reason(lost), kLost + " Orvane gave up stopping it on the server after 7 days without an answer.");
  EXPECT_EQ(testing::turnOf(*fleet_, agent_, lost).outcome->leftRunningOn, std::nullopt);
  calls();
  clock_.advance(async::seconds(fleet_->leftoverRetryLongest));
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(calls_)) << "tried after it was given up";
}

// The first try comes within seconds of the turn given up on, the next ones
// ever later up to 15 seconds apart, and a turn newly given up on (on another
// server: one on this server waits for these stops) starts the schedule over.
TEST_F(FleetServerStops, TriesComeSoonThenBackOffToFifteenSecondsAndStartOverWhenAnotherTurnIsLeft) {
  lostTurn();
  calls();
  const AgentID other =
      testing::addAgent(*fleet_, testing::candidateOf(Harness::claudeCode), OriginRemote{"other"}, "~");
  std::vector<int> tries;
  for (int second = 1; second <= 240; ++second) {
    clock_.advance(std::chrono::seconds(1));
    if (second == 150) {
      const TurnID turn = testing::queueTurn(*fleet_, other);
      fleet_->start(other, turn);
      ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->leftovers.has("other"); }));
    }
    testing::drain(ctx_);
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); }));
    if (!fs::exists(calls_)) continue;
    calls();
    tries.push_back(second);
  }
  EXPECT_EQ(tries, (std::vector<int>{5, 15, 30, 45, 60, 75, 90, 105, 120, 135, 150, 155, 165, 180, 195, 210, 225, 240}));
}

// A round of stops already under way when the next turn on that server is
// to start: the turn waits for it, shown as waiting, and runs only once the
// stop has landed.
TEST_F(FleetServerStops, ATurnWaitsForTheRoundUnderWayAndRunsOnceItsStopLands) {
  const TurnID lost = lostTurn();
  calls();
  std::ofstream(answers_).put('\n');
  std::ofstream(hold_).put('\n');
  clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(calls_); }));

  const TurnID next = testing::queueTurn(*fleet_, agent_);
  fleet_->start(agent_, next);
  pumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(calls(), std::vector<std::string>{stopOf(lost)}) << "the run went out while the stop was on its way";
  expectWaiting(next);
  EXPECT_EQ(testing::journalKinds(paths()).back(), "turnWaiting");

  fs::remove(hold_);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(next) && fleet_->clearingHosts.empty(); }));
  const auto sent = calls();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(isRunOf(sent[0], next));
  auto kinds = testing::journalKinds(paths());
  kinds.erase(kinds.begin(), std::find(kinds.begin(), kinds.end(), "turnWaiting"));
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
            (std::vector<std::string>{"turnWaiting", "turnStoppedOnServer", "turnStarted"}));
}

// A round that does not land leaves the turn waiting, round after round,
// until one lands; the user's stop ends the wait with its sentence, and a
// restart as any turn in flight.
class FleetServerWaits : public FleetServerStops, public ::testing::WithParamInterface<const char*> {};

TEST_P(FleetServerWaits, ATurnWaitsWhileTheStopFailsUntilOneLandsOrTheWaitEnds) {
  const std::string end = GetParam();
  const TurnID lost = lostTurn();
  calls();
  const TurnID next = testing::queueTurn(*fleet_, agent_);
  fleet_->start(agent_, next);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(calls_) && fleet_->clearingHosts.empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{stopOf(lost)});
  expectWaiting(next);
  clock_.advance(async::seconds(fleet_->leftoverRetryFirst));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(calls_) && fleet_->clearingHosts.empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{stopOf(lost)});
  expectWaiting(next);

  if (end == "landed") {
    std::ofstream(answers_).put('\n');
    clock_.advance(async::seconds(fleet_->leftoverRetryFirst * 2));
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(next) && fleet_->clearingHosts.empty(); }));
    const auto sent = calls();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], stopOf(lost));
    EXPECT_TRUE(isRunOf(sent[1], next));
    return;
  }
  if (end == "stopped") {
    EXPECT_TRUE(std::holds_alternative<ReplyOk>(fleet_->stop(agent_)));
    const TurnOutcome& outcome = *testing::turnOf(*fleet_, agent_, next).outcome;
    EXPECT_TRUE(std::holds_alternative<TurnStatusStopped>(outcome.status));
    EXPECT_EQ(outcome.summary.raw(), "Stopped.");
  } else {
    open();
    fleet_->sshExecutable = (dir_ / "bin" / "ssh").string();
    onFleet([this]() -> async::awaitable<void> { co_await fleet_->recover(); });
    EXPECT_EQ(reason(next), TurnOutcome::notStartedReason());
    // Recovery's own try, still on its way under load, would take the tick
    // below and fail, the server not yet answering.
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->clearingHosts.empty(); }));
  }
  EXPECT_FALSE(fleet_->state.agents.at(agent_).running);
  // The old turn's stop still lands; nothing of the ended one runs.
  std::ofstream(answers_).put('\n');
  clock_.advance(async::seconds(fleet_->leftoverRetryLongest));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->leftovers.empty() && fleet_->clearingHosts.empty(); }));
  for (const auto& call : calls()) EXPECT_FALSE(isRunOf(call, next)) << call;
  EXPECT_EQ(reason(lost), kLost + " The agent was stopped on the server.");
}

INSTANTIATE_TEST_SUITE_P(Ends, FleetServerWaits, ::testing::Values("landed", "stopped", "restarted"));

// A stop that no retry lands until the user acts (a changed host key, a
// refused login) ends the turn waiting on it with why and what to do, and
// the server's check and an ask to its agent say so; the stop stays on its
// schedule and lands once the server is mended. A plain outage keeps the
// turn waiting, and so does the server's own output: ssh's refusal is read
// from ssh's own log alone, never from a login script's words, CR LF and
// all. A check that then fails otherwise says its own failure.
TEST_F(FleetServerStops, AStopThatCannotLandUntilTheUserActsEndsTheWaitSayingWhy) {
  const std::string refused = "ssh: connect to host box port 22: Connection refused";
  const std::string denied = "root@box: Permission denied (publickey,password).";
  const struct {
    std::string ssh;
    std::string server;
    std::optional<std::string> turn;
    std::string row;
  } cases[] = {
      {"@@@@@@@@\r\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\nHost key verification failed.\r\n",
       "",
       "Cannot stop the last turn on box: ssh refuses its host key, which changed. Check the server's host key, then "
       "ask again.",
       "Cannot stop the last turn on box: ssh refuses its host key, which changed. Check the server's host key."},
      {denied + "\r\n", "",
       "Cannot stop the last turn on box: it refused the login. Check your ssh login to box, then ask again.",
       "Cannot stop the last turn on box: it refused the login. Check your ssh login to box."},
      {"Received disconnect from 10.0.0.2 port 22:2: Too many authentication failures\r\n", "",
       "Cannot stop the last turn on box: it refused the login. Check your ssh login to box, then ask again.",
       "Cannot stop the last turn on box: it refused the login. Check your ssh login to box."},
      {refused + "\r\n", "", std::nullopt, refused},
      {"", "Permission denied\nConnection to box closed by remote host.\r\n", std::nullopt,
       "Connection to box closed by remote host."},
      {"", denied + "\r\n", std::nullopt, denied},
      {"", "Host key verification failed.\r\n", std::nullopt, "Host key verification failed."},
  };
  const Server box{"box", "box", "~"};
  for (const auto& c : cases) {
    const TurnID lost = lostTurn();
    if (!c.ssh.empty()) std::ofstream(refusal_) << c.ssh;
    if (!c.server.empty()) std::ofstream(printed_) << c.server;
    const TurnID next = testing::queueTurn(*fleet_, agent_);
    fleet_->start(agent_, next);
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(calls_) && fleet_->clearingHosts.empty(); }));
    if (c.turn) {
      ASSERT_TRUE(ended(next)) << c.ssh << c.server;
      EXPECT_EQ(reason(next), *c.turn);
      EXPECT_FALSE(fleet_->state.agents.at(agent_).running);
    } else {
      expectWaiting(next);
    }
    EXPECT_EQ(fleet_->leftovers.entries(), (std::vector<ServerLeftovers::Entry>{{"box", agent_, lost}}));
    EXPECT_EQ(checkServer(box).error, c.row) << c.ssh << c.server;
    EXPECT_EQ(refusedAsk(), c.turn.value_or("box: " + c.row)) << c.ssh << c.server;
    fs::remove(printed_);
    std::ofstream(refusal_) << refused << "\r\n";
    EXPECT_EQ(checkServer(box).error, refused) << c.ssh;

    // Mended: the schedule's next try lands the stop.
    fs::remove(refusal_);
    std::ofstream(answers_).put('\n');
    clock_.advance(async::seconds(fleet_->leftoverRetryLongest));
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->leftovers.empty() && fleet_->clearingHosts.empty(); }));
    EXPECT_EQ(reason(lost), kLost + " The agent was stopped on the server.");
    EXPECT_TRUE(fleet_->stopsBlocked.empty());
    // A turn that waited runs now, and its own lost link is stopped too.
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return ended(next); }));
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->leftovers.empty() && fleet_->clearingHosts.empty(); }));
    fs::remove(answers_);
    calls();
  }
}

}  // namespace
}  // namespace kelvo
