// The model against the real kelvod, started in child mode by the model's
// own launcher from beside this test binary, in a private data root and home
// with a stand-in `claude` that plays a recorded turn.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "Orvane/app_model.h"
#include "Orvane/daemon_launcher.h"
#include "Orvane/tests/support/real_daemon.h"

namespace orvane {
namespace {

using namespace kelvo;

// Counts the passes of the real supervision.
class CountingSupervision final : public Supervision {
 public:
  // The launcher is built on the fixture's engine, which must outlive this object.
  explicit CountingSupervision(Engine& engine) : real_(engine) {}
  int passes = 0;
  Task<HelperOutcome> ensure() override {
    // Counted before the wait, so a pass still under way is already included.
    ++passes;
    auto awaited = co_await real_.ensure();
    co_return awaited;
  }
  Task<void> openLoginItems() override { co_return; }

 private:
  DaemonLauncher real_;
};

// The services base is constructed before the constructor body runs, so KELVO_HOME, HOME and SHELL
// already point into the private folder when the launcher services read their paths.
class RealDaemonTest : public ::testing::Test, public testing::RealDaemonServices {
 protected:
  RealDaemonTest() {
    // Pacing leaves 50 ms between the turn's lines, which lets the test observe the running state
    // and the activity lines.
    testing::writeStandInClaude(dir / "home/.local/bin", /*paced=*/true);
    AppModel::Services services = launcherServices();
    // The model owns the supervision; the fixture keeps only a borrowed pointer, null until this
    // factory is called and valid only while the model keeps the object.
    services.makeSupervision = [this] {
      auto counting = std::make_unique<CountingSupervision>(engine);
      supervision_ = counting.get();
      return counting;
    };
    model_ = std::make_unique<AppModel>(std::move(services));
  }

  ~RealDaemonTest() override {
    // The model goes first: while it lives, losing the daemon sets off a supervision pass that
    // starts another.
    model_.reset();
    // The guard matters because kill with -1 signals every process the user may signal, and with 0
    // the test's own process group.
    if (daemonPID_ > 0) ::kill(daemonPID_, SIGTERM);
  }

  Reply request(Request r) { return testing::requestThrough(*model_, std::move(r)); }

  // Asks over the model's session, so the model must be connected; any reply other than a hello
  // gives -1.
  pid_t daemonPID() {
    Request hello = RequestHello{"test", "1"};
    auto reply = request(hello);
    auto* identity = std::get_if<ReplyHello>(&reply);
    return identity ? identity->_0.pid : -1;
  }

  CountingSupervision* supervision_ = nullptr;
  std::unique_ptr<AppModel> model_;
  pid_t daemonPID_ = -1;
};

TEST_F(RealDaemonTest, MirrorsAnAskAndSurvivesTheDaemonsDeath) {
  ASSERT_TRUE(testing::startConnected(*model_, 60000)) << "no daemon came up";
  EXPECT_EQ(model_->state().seq, 0);
  daemonPID_ = daemonPID();
  ASSERT_GT(daemonPID_, 0);

  // Every change the mirror goes through, in order.
  std::vector<std::string> seen;
  QObject::connect(model_.get(), &AppModel::stateChanged, [&] {
    const auto& agents = model_->state().agents;
    if (agents.empty()) return;
    const Agent& agent = agents.begin()->second;
    // Running wins over the turns; an agent not running with no turns, or whose last turn has no
    // outcome, counts as queued, and one whose last turn has an outcome as ended.
    seen.push_back(agent.running ? "running" : agent.turns.empty() || !agent.turns.back().outcome ? "queued" : "ended");
  });
  std::vector<std::string> lines;
  QObject::connect(model_.get(), &AppModel::activityChanged, [&] {
    // Only a line equal to the last one kept is dropped, so a repeat after a different line is
    // recorded again.
    for (const auto& [agent, line] : model_->activity())
      if (lines.empty() || lines.back() != line) lines.push_back(line);
  });
  std::vector<bool> attention;
  model_->onAttention = [&](const Agent&, bool needsUser) { attention.push_back(needsUser); };

  Ask ask;
  ask.text = "list the files";
  Request send = RequestAsk{ask};
  const Reply asked = request(send);
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(asked)) << caseName(asked);
  const AgentID agent = std::get<ReplyAsked>(asked).agent;
  ASSERT_TRUE(waitUntil([&] { return !seen.empty() && seen.back() == "ended"; }, 60000));

  EXPECT_EQ(seen.front(), "queued");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "running"), seen.end());
  EXPECT_FALSE(lines.empty()) << "no activity line reached the mirror";
  EXPECT_FALSE(model_->activity().contains(agent)) << "the turn's end removes its line";
  // Exactly one call, with false: a second call would fail this too.
  EXPECT_EQ(attention, std::vector<bool>{false});
  const FleetState before = model_->state();

  // A killed daemon: the subscription ends, one supervision pass brings a
  // new child, and its replayed snapshot replaces the mirror.
  const int passes = supervision_->passes;
  // Created before the kill so that the drop is counted: one change for the loss, one for the
  // return.
  QSignalSpy connectedChanges(model_.get(), &AppModel::connectedChanged);
  ASSERT_EQ(::kill(daemonPID_, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return connectedChanges.count() == 2; }, 60000));
  EXPECT_TRUE(model_->connected());
  EXPECT_EQ(supervision_->passes, passes + 1);
  const pid_t second = daemonPID();
  EXPECT_NE(second, daemonPID_);
  // From here the destructor ends the new child instead of the killed one.
  daemonPID_ = second;
  EXPECT_EQ(model_->state().agents.size(), before.agents.size());
  EXPECT_EQ(model_->state().agents.at(agent).turns, before.agents.at(agent).turns);
  EXPECT_GE(model_->state().seq, before.seq);
}

}  // namespace
}  // namespace orvane
