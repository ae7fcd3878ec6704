// Server turns given up on, with an ssh stand-in: which contacts send the
// connector's stop, what is kept while the server does not answer, and what
// the card says once the stop has landed. The real network drop is in
// sshd/fleet_server_stops_test.cpp.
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
  // stops and doctors only while `answers` exists, and every run loses its
  // connection right after the tool's first line.
  void SetUp() override {
    const std::string ssh = testing::writeExecutable(dir_ / "bin" / "ssh", R"(#!/bin/sh
for last; do :; done
printf '%s\n' "$last" >> ")" + calls_.string() + R"("
case $last in
  *"'run'"*) cat >/dev/null; echo '{"type":"system"}'; exit 255 ;;
esac
[ -e ")" + answers_.string() + R"(" ] || exit 255
case $last in
  *"'stop'"*) echo stopped ;;
  *"'doctor'"*) printf 'claude\t/c\t1\tplan:max\n' ;;
esac
)")
                                .string();
    auto backend = std::make_shared<RemoteBackend>();
    backend->ssh = ssh;
    backends_.push_back(backend);
    open();
    fleet_->sshExecutable = ssh;
    agent_ = testing::addAgent(*fleet_, testing::candidateOf(Harness::claudeCode), OriginRemote{"box"}, "~");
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

  fs::path calls_ = dir_ / "calls";
  fs::path answers_ = dir_ / "answers";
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
  clock_.advance(async::seconds(fleet_->leftoverRetrySeconds));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fs::exists(calls_) && fleet_->clearingHosts.empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{stopOf(lost)});
  open();
  fleet_->sshExecutable = (dir_ / "bin" / "ssh").string();
  EXPECT_EQ(fleet_->leftovers.entries(), (std::vector<ServerLeftovers::Entry>{{"box", agent_, lost}}));

  // A check that reaches the server is a contact.
  std::ofstream(answers_).put('\n');
  const Server box{"box", "box", "~"};
  const ServerReport report = async::runUntilDone(ctx_, [&]() {
    return asio::co_spawn(
        fleet_->serial().strand(),
        [&]() -> async::awaitable<ServerReport> {
          ServerReport checked = co_await fleet_->checkServer(box, false);
          co_return checked;
        },
        async::use_awaitable);
  });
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

}  // namespace
}  // namespace kelvo
