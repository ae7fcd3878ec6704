// The fleet on a data root that fills up: a real file system refusing a
// write (ENOSPC), not a stand-in. Each request that cannot be journalled
// says so and leaves nothing behind; once there is room again the journal
// replays to exactly what was acknowledged.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/turn_support.h"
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
    return onFleet([&]() -> async::awaitable<Reply> { co_return co_await fleet_->ask(a); });
  }
  template <class F>
  Reply request(F&& body) {
    return onFleet([&]() -> async::awaitable<Reply> { co_return body(); });
  }

  std::shared_ptr<testing::RecordingBackend> recorder_ = std::make_shared<testing::RecordingBackend>();
};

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
