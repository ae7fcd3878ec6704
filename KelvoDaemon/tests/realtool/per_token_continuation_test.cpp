// A user whose Claude Code runs only on the Anthropic key saved in the app
// (the tool signed out) continues its agent: naming the agent is picking it,
// so the follow-up resumes the same session in the same folder on the key,
// and the turn costs what it alone used. The built kelvod, the real Claude
// Code, a Secret Service of the test's own and the fake model API share one
// loopback-only namespace; the daemon refuses requests from a process it
// cannot see, so the test runs its other half in there too (the same test,
// started again inside a private session bus with KELVO_PER_TOKEN_ROOT set).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "KelvoCore/daemon_client.h"
#include "KelvoCore/json.h"
#include "KelvoCore/turn.h"
#include "KelvoDaemon/tests/realtool/daemon_rig.h"
#include "KelvoDaemon/tests/realtool/two_halves.h"
#include "testing/component.h"
#include "testing/io_thread.h"
#include "testing/keyring_daemon.h"
#include "testing/real_tool.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::waitFor;

constexpr const char* kRootVariable = "KELVO_PER_TOKEN_ROOT";

pid_t spawnDaemon(const fs::path& root) {
  return testing::spawnLogged({KELVOD_EXECUTABLE},
                              {"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(), "SHELL=/bin/sh",
                               "LANG=C.UTF-8", "USER=dev", "KELVO_HOME=" + (root / "data").string(),
                               // The key is read from the test's own Secret Service.
                               std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS")},
                              root / "kelvod.log", false);
}

// The half inside the namespace: the keyring, the daemon and the two asks.
class Inside {
 public:
  explicit Inside(fs::path root) : root_(std::move(root)) {}
  ~Inside() {
    client_.reset();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  std::string daemonLog() const { return testing::readFile(root_ / "kelvod.log"); }

  void start() {
    ASSERT_TRUE(keyring_.started()) << "gnome-keyring-daemon did not start";
    daemon_ = spawnDaemon(root_);
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(waitFor(
        [&] {
          try {
            client_ = std::make_unique<DaemonClient>(io_.executor(), (root_ / "data/kelvod.sock").string());
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        60s))
        << "kelvod never opened its socket\n"
        << daemonLog();
    // As the settings window saves it; the keyring may still be coming up.
    Reply saved;
    ASSERT_TRUE(waitFor(
        [&] {
          Request save = RequestSetAPIKey{Provider::anthropic, "sk-ant-fake-key"};
          saved = request(save);
          return std::holds_alternative<ReplyOk>(saved);
        },
        20s))
        << json::encode(saved);
  }

  Reply request(Request r) { return io_.run(client_->request(r)); }

  FleetState snapshot() {
    Request r = RequestSnapshot{};
    return std::get<ReplySnapshot>(request(r))._0;
  }

  // Sends the ask and waits for its turn to end; the agent's state then.
  Agent askAndFinish(const Ask& ask, RouteDecision& routed) {
    Request send = RequestAsk{ask};
    const Reply asked = request(send);
    const auto* reply = std::get_if<ReplyAsked>(&asked);
    EXPECT_NE(reply, nullptr) << json::encode(asked) << "\n" << daemonLog();
    if (!reply) return Agent();
    if (auto d = decision(reply->plan)) routed = *d;
    std::optional<Agent> ended;
    EXPECT_TRUE(waitFor(
        [&] {
          const FleetState state = snapshot();
          const Agent& a = state.agents.at(reply->agent);
          if (!a.running && !a.turns.empty() && a.turns.back().outcome) ended = a;
          return ended.has_value();
        },
        120s))
        << daemonLog();
    return ended.value_or(Agent());
  }

 private:
  fs::path root_;
  testing::KeyringDaemon keyring_;
  testing::IoThread io_;
  std::unique_ptr<DaemonClient> client_;
  pid_t daemon_ = -1;
};

const TurnOutcome& lastOutcome(const Agent& a) { return *a.turns.back().outcome; }

class PerTokenContinuationTest : public testing::TwoHalvesTest {
 protected:
  PerTokenContinuationTest() : TwoHalvesTest(kRootVariable, /*subscription=*/false) {}
};

TEST_F(PerTokenContinuationTest, ATargetedFollowUpResumesTheAgentsSessionInItsFolderOnTheKey) {
  if (const auto root = inside()) {
    Inside run(*root);
    ASSERT_NO_FATAL_FAILURE(run.start());

    // The first task: nothing runs unpicked, so the user picks Claude.
    Ask first;
    first.text = "Say hello";
    first.workspace = (*root / "proj").string();
    first.pinned =
        Candidate{Harness::claudeCode, ModelID("claude-sonnet-5-5"), Effort::high, BillingAPIKey{Provider::anthropic}};
    RouteDecision routed;
    const Agent before = run.askAndFinish(first, routed);
    ASSERT_TRUE(before.sessionRef) << run.daemonLog();
    ASSERT_EQ(lastOutcome(before).status, TurnStatus(TurnStatusSucceeded{})) << lastOutcome(before).summary.raw();

    // The follow-up names the agent (a reply, the continue field) and picks nothing.
    Ask next;
    next.text = "Say it again";
    next.target = before.id;
    const Agent after = run.askAndFinish(next, routed);
    EXPECT_EQ(routed.continuation, Continuation(ContinuationResume{before.id}));
    EXPECT_EQ(routed.candidate.billing, Billing(BillingAPIKey{Provider::anthropic}));
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(run.snapshot().agents.size(), 1u);
    ASSERT_EQ(after.turns.size(), 2u);
    EXPECT_EQ(lastOutcome(after).status, TurnStatus(TurnStatusSucceeded{})) << lastOutcome(after).summary.raw();
    EXPECT_EQ(after.sessionRef, before.sessionRef);
    EXPECT_EQ(after.workspace, before.workspace);
    // Both turns asked the same way and got the same counts back: each costs
    // what it used, not the session's total.
    const TurnOutcome& one = lastOutcome(before);
    const TurnOutcome& two = lastOutcome(after);
    EXPECT_EQ(two.usage, one.usage);
    ASSERT_GT(one.reportedCostUSD.value_or(0), 0);
    EXPECT_NEAR(two.reportedCostUSD.value_or(0), *one.reportedCostUSD, *one.reportedCostUSD / 100);
    return;
  }

  // Outside: this test again, in the namespace, on a session bus of its own.
  testing::ToolRun run = again({"/usr/bin/dbus-run-session", "--"});
  run.script = testing::fake::script({testing::fake::text("First answer."), testing::fake::text("Second answer.")});
  const auto result = sandbox_->run(run);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // The second turn went on in the first one's conversation.
  const auto asked = result.modelRequests();
  ASSERT_EQ(asked.size(), 2u) << result.out;
  const std::string conversation = asked[1]["body"]["messages"].dump();
  EXPECT_NE(conversation.find("Say hello"), std::string::npos);
  EXPECT_NE(conversation.find("First answer."), std::string::npos);
}

}  // namespace
}  // namespace kelvo
