// The fleet on a data root that fills up: a real file system refusing a
// write (ENOSPC), not a stand-in. Each request that cannot be journalled
// says so and leaves nothing behind; once there is room again the journal
// replays to exactly what was acknowledged. What the daemon records on its
// own is held until there is room: every client sees what the journal
// holds at every step, and a restart replays what they were shown.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "KelvoDaemon/backends.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/onlooker.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "KelvoDaemon/turn_groups.h"
#include "testing/component.h"
#include "testing/routing.h"
#include "testing/small_disk.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
namespace small_disk = testing::small_disk;

constexpr size_t kDiskBytes = 512 * 1024;

std::string errorOf(const Reply& reply) {
  const auto* e = std::get_if<ReplyError>(&reply);
  return e ? e->message : "(no error)";
}

class FullDisk : public testing::FleetFixture {
 protected:
  void SetUp() override {
    if (small_disk::inside()) return;
    KELVO_REQUIRE_COMPONENT("mount namespace", small_disk::available(),
                            "unshare cannot make a private mount namespace here (it needs root)");
  }
  void TearDown() override {
    if (!small_disk::inside()) return;
    fleet_.reset();
    small_disk::unmount(paths().root);
  }

  Fleet& ready() {
    small_disk::mount(paths().root, kDiskBytes);
    recorder_->script = "exec sleep 600";
    recorder_->clock = &clock_;
    backends_ = {recorder_};
    Fleet& fleet = open();
    fleet.harnesses = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()})};
    return fleet;
  }

  Reply ask(std::string text) {
    Ask a;
    a.text = std::move(text);
    return onFleet([&]() -> async::awaitable<Reply> {
      auto awaited = co_await fleet_->ask(a);
      co_return awaited;
    });
  }
  template <class F>
  Reply request(F&& body) {
    return onFleet([&]() -> async::awaitable<Reply> { co_return body(); });
  }

  std::shared_ptr<testing::RecordingBackend> recorder_ = std::make_shared<testing::RecordingBackend>();
};

// The tools' own backend, with steps of the test's just before a start and
// after a start that failed.
class LocalFirst final : public AgentFleetBackend {
 public:
  std::function<void()> beforeStart;
  std::function<void(const TurnRequest&)> afterRefusal;
  std::string_view name() const override { return "Local"; }
  bool handles(const Agent& agent) const override { return local_.handles(agent); }
  std::shared_ptr<RunningTurn> start(const async::Executor& ex, const TurnRequest& request,
                                     const LaunchEnvironment& env) override {
    if (beforeStart) beforeStart();
    try {
      return local_.start(ex, request, env);
    } catch (const std::exception&) {
      if (afterRefusal) afterRefusal(request);
      throw;
    }
  }

 private:
  LocalBackend local_;
};

// A Claude Code result line whose answer is `answer`.
std::string resultLine(const std::string& session, const std::string& answer) {
  return R"({"type":"result","subtype":"success","is_error":false,"result":")" + answer + R"(","session_id":")" +
         session + R"(","duration_ms":10,"usage":{"input_tokens":3,"output_tokens":4}})";
}

class HeldOnFullDisk : public FullDisk {
 protected:
  void advance(double seconds) {
    testing::drain(ctx_);
    clock_.advance(async::seconds(seconds));
    testing::drain(ctx_);
  }
  // The journal's last page is taken as well, by events of no agent, so
  // the next event finds no byte free.
  void takeTheLastPage(Fleet& fleet) {
    for (size_t n = 2048; n > 0; n /= 2)
      while (fleet.emit(EventAgentSeen{AgentID(std::string(n, 'p'))})) {
      }
  }
  const TurnRecord& shownTurn(const testing::Onlooker& onlooker, const AgentID& agent) {
    return onlooker.shown().agents.at(agent).turns.back();
  }
  // Whether the agent has reached the onlooker and no longer runs.
  static bool shownIdle(const testing::Onlooker& onlooker, const AgentID& agent) {
    const auto found = onlooker.shown().agents.find(agent);
    return found != onlooker.shown().agents.end() && !found->second.running;
  }
};

// A continued turn whose tool cannot write its scratch files has its start
// journalled, and its end held: every client sees it running, as the
// journal has it, until there is room; then the end goes out within the
// retry interval, and a restart replays exactly that.
TEST_F(HeldOnFullDisk, AContinuedTurnWhoseToolCannotStartEndsOnceThereIsRoom) {
  if (!small_disk::inside()) {
    EXPECT_EQ(small_disk::runThisTestInside(/*loopbackOnly=*/true), 0);
    return;
  }
  small_disk::mount(paths().root, kDiskBytes);
  const auto claude = testing::fakeClaude(
      dir_, {R"({"type":"system","subtype":"init","session_id":"sess-42","model":"claude-sonnet-5-5"})",
             resultLine("sess-42", "Fixed the login page.")});
  const auto local = std::make_shared<LocalFirst>();
  backends_ = {local};
  Fleet& fleet = open();
  fleet.env.executables[Harness::claudeCode] = claude.string();
  fleet.harnesses = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()})};
  std::optional<testing::Onlooker> onlooker(std::in_place, ctx_, fleet, dir_ / "s.sock");

  const Reply first = ask("fix the login page");
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(first)) << errorOf(first);
  const AgentID agent = std::get<ReplyAsked>(first).agent;
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return shownIdle(*onlooker, agent); }));
  onlooker->agree("the first turn");

  // The tool's scratch files find no room. Then every page is taken, the
  // one its launch note frees as well, so its end cannot be written.
  local->beforeStart = [&] { small_disk::fill(paths().root); };
  local->afterRefusal = [&](const TurnRequest& request) {
    TurnGroups::forget(TurnGroups::folder(paths().root), request.turn.rawValue);
    small_disk::fill(paths().root);
    takeTheLastPage(fleet);
  };
  Ask again;
  again.text = "and the settings page too";
  again.target = agent;
  const Reply continued = onFleet([&]() -> async::awaitable<Reply> {
    auto awaited = co_await fleet.ask(again);
    co_return awaited;
  });
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(continued)) << errorOf(continued);
  ASSERT_EQ(std::get<ReplyAsked>(continued).agent, agent);
  const TurnID turn = fleet.state.agents.at(agent).turns.back().id;
  EXPECT_FALSE(fleet.state.agents.at(agent).running);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet.journal().stuck(); }));
  EXPECT_EQ(onlooker->agree("held").agents.at(agent).running, turn);
  const uint64_t tries = fleet.journal().triesAside();
  advance(fleet.unsavedRetrySeconds);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet.journal().triesAside() > tries; }));
  EXPECT_EQ(onlooker->agree("tried again on a full disk").agents.at(agent).running, turn);

  fs::remove(paths().root / "filler");
  advance(fleet.unsavedRetrySeconds - 1);
  EXPECT_EQ(onlooker->agree("room, before the next try").agents.at(agent).running, turn);
  advance(1);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return shownIdle(*onlooker, agent); }));
  const FleetState last = onlooker->agree("written");
  const auto& outcome = shownTurn(*onlooker, agent).outcome;
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<TurnStatusFailed>(outcome->status));

  onlooker.reset();
  EXPECT_EQ(open().state, last) << "a restart replays what was shown";
}

// A long final answer the disk refuses is shown to no one until it is on
// disk, then pushed whole. One still held when the daemon ends was never
// shown: a restart finds the turn running, as the clients last saw it, and
// recovery ends it as interrupted.
TEST_F(HeldOnFullDisk, ALongAnswerIsShownOnlyOnceOnDiskAndARestartEndsOneNeverWritten) {
  if (!small_disk::inside()) {
    EXPECT_EQ(small_disk::runThisTestInside(/*loopbackOnly=*/true), 0);
    return;
  }
  Fleet& fleet = ready();
  std::optional<testing::Onlooker> onlooker(std::in_place, ctx_, fleet, dir_ / "s.sock");
  std::string answer = "All done.";
  while (answer.size() <= Fleet::kWriteAside) answer += " The tests pass.";
  // Each tool waits for its go, then prints its long answer.
  const auto tool = [&](const std::string& name) {
    std::ofstream(dir_ / (name + ".jsonl")) << resultLine("sess-" + name, answer) << '\n';
    return "while [ ! -e '" + (dir_ / ("go-" + name)).string() + "' ]; do sleep 0.02; done; cat '" +
           (dir_ / (name + ".jsonl")).string() + "'";
  };
  const auto go = [&](const std::string& name) { std::ofstream(dir_ / ("go-" + name)) << ""; };
  recorder_->script = tool("x");
  const Reply x = ask("fix the login page");
  recorder_->script = tool("y");
  const Reply y = ask("write the release notes");
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(x) && std::holds_alternative<ReplyAsked>(y));
  const AgentID first = std::get<ReplyAsked>(x).agent, second = std::get<ReplyAsked>(y).agent;
  ASSERT_NE(first, second);
  onlooker->agree("both running");

  small_disk::fill(paths().root);
  go("x");
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet.journal().stuck(); }));
  EXPECT_TRUE(onlooker->agree("held").agents.at(first).running) << "an answer shown before it was saved";
  fs::remove(paths().root / "filler");
  advance(fleet.unsavedRetrySeconds);
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return shownIdle(*onlooker, first); }));
  onlooker->agree("written");
  const auto& outcome = shownTurn(*onlooker, first).outcome;
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(isSuccess(outcome->status));
  EXPECT_EQ(outcome->summary.raw(), answer);

  small_disk::fill(paths().root);
  go("y");
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet.journal().stuck(); }));
  const FleetState last = onlooker->agree("the second held");
  EXPECT_TRUE(last.agents.at(second).running);
  // The daemon ends with it held (its last try fails too), as a kill would.
  onlooker.reset();
  fleet_.reset();
  fs::remove(paths().root / "filler");
  Fleet& restarted = open();
  EXPECT_EQ(restarted.state, last) << "a restart replays what was shown";
  onFleet([&]() -> async::awaitable<void> { co_await restarted.recover(); });
  const auto& ended = restarted.state.agents.at(second).turns.back().outcome;
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->interrupted());
  EXPECT_EQ(testing::journalKinds(paths()).back(), "turnEnded");
}

TEST_F(FullDisk, AskSettingsAndRemoveSayTheDiskIsFullAndKeepOnlyWhatWasSaved) {
  if (!small_disk::inside()) {
    EXPECT_EQ(small_disk::runThisTestInside(/*loopbackOnly=*/true), 0);
    return;
  }
  Fleet& fleet = ready();
  const Reply first = ask("fix the login page");
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(first)) << errorOf(first);
  const AgentID kept = std::get<ReplyAsked>(first).agent;
  ASSERT_EQ(request([&] { return fleet.stop(kept); }), Reply(ReplyOk{}));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] {
    clock_.advance(async::seconds(1));
    return fleet.running.empty();
  }));
  small_disk::fill(paths().root);

  // Settings go in while the journal's last page has room; the first one
  // that does not fit is refused and leaves the settings as they were.
  Reply refused;
  Settings before;
  for (int i = 1; i <= 200 && !std::holds_alternative<ReplyError>(refused); ++i) {
    before = fleet.state.settings;
    Settings next = before;
    next.undoSeconds = (i % 2) ? 3 : 4;
    refused = request([&] { return fleet.settings(next); });
  }
  EXPECT_EQ(errorOf(refused), "Orvane couldn't save this change: the disk is full.");
  EXPECT_EQ(fleet.state.settings, before);

  const FleetState unchanged = fleet.state;
  EXPECT_EQ(errorOf(ask("add the tests for the login page")), "Orvane couldn't save this task: the disk is full.");
  EXPECT_EQ(fleet.state, unchanged);
  EXPECT_TRUE(fleet.running.empty());
  EXPECT_EQ(errorOf(request([&] { return fleet.remove(kept); })), "Orvane couldn't save this change: the disk is full.");
  EXPECT_EQ(fleet.state, unchanged);

  // With room again, a restart finds exactly the acknowledged state, and
  // asking works.
  fs::remove(paths().root / "filler");
  const FleetState acknowledged = fleet.state;
  open();
  EXPECT_EQ(fleet_->state, acknowledged);
  fleet_->harnesses = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()})};
  const Reply again = ask("add the tests for the login page");
  EXPECT_TRUE(std::holds_alternative<ReplyAsked>(again)) << errorOf(again);
  EXPECT_EQ(fleet_->state.agents.size(), 2u);
}

}  // namespace
}  // namespace kelvo
