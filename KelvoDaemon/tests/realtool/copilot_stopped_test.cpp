// A Copilot turn ended mid-answer by SIGTERM from outside the daemon (a
// session's end, a kill from a terminal): Copilot says "Exiting…" as it
// goes, and the card must say that the agent was stopped, not quote that
// line as the reason it failed. The built kelvod, the real Copilot (offline,
// the fake as its provider, holding its answer after the first words) and
// the fake model API share one loopback-only namespace; the test runs its
// daemon half in there.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "KelvoCore/process_tree.h"
#include "KelvoDaemon/tests/realtool/keyed_daemon.h"
#include "KelvoDaemon/tests/realtool/two_halves.h"
#include "testing/real_tool.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::lastOutcome;

constexpr const char* kRootVariable = "KELVO_COPILOT_STOPPED_ROOT";

// The process group of the Copilot the daemon started, once it runs.
pid_t copilotGroup() {
  for (int32_t pid : ProcessTree::all())
    for (const auto& argument : ProcessTree::arguments(pid))
      if (argument.starts_with("--prompt=")) return ::getpgid(pid);
  return -1;
}

// Whether the fake holds a reply stream after its first words.
bool holdingAnAnswer(const std::filesystem::path& root) {
  for (const auto& run : std::filesystem::directory_iterator(root))
    if (testing::readFile(run.path() / "requests.jsonl").find("\"stall\": ") != std::string::npos) return true;
  return false;
}

class CopilotStoppedTest : public testing::TwoHalvesTest {
 protected:
  CopilotStoppedTest() : TwoHalvesTest(kRootVariable, testing::ClaudeAs::absent) {}
};

TEST_F(CopilotStoppedTest, ATurnEndedBySigtermSaysTheAgentWasStopped) {
  if (const auto root = inside()) {
    testing::KeyedDaemon run(*root);
    ASSERT_NO_FATAL_FAILURE(run.start());
    Ask ask;
    ask.text = "Say hello";
    ask.workspace = run.project().string();
    ask.pinned = Candidate{Harness::copilot, ModelID("gpt-5.4"), Effort::high, BillingPlan{PlanID::copilot()}};
    Request send = RequestAsk{ask};
    const Reply asked = run.request(send);
    const auto* reply = std::get_if<ReplyAsked>(&asked);
    ASSERT_NE(reply, nullptr) << json::encode(asked) << run.daemonLog();

    pid_t group = -1;
    ASSERT_TRUE(testing::waitFor([&] { return holdingAnAnswer(*root) && (group = copilotGroup()) > 0; }, 120s))
        << run.daemonLog();
    ASSERT_EQ(::kill(-group, SIGTERM), 0);
    std::optional<Agent> ended;
    ASSERT_TRUE(testing::waitFor(
        [&] {
          const Agent a = run.snapshot().agents.at(reply->agent);
          if (!a.running && !a.turns.empty() && a.turns.back().outcome) ended = a;
          return ended.has_value();
        },
        60s))
        << run.daemonLog();
    EXPECT_EQ(lastOutcome(*ended).status,
              TurnStatus(TurnStatusFailed{"Copilot was stopped by SIGTERM before it finished."}));
    return;
  }

  sandbox_->installCopilotForDaemon();
  testing::ToolRun run = again({"/usr/bin/dbus-run-session", "--"});
  auto answer = testing::fake::text("Hello, this answer is cut off");
  answer["stall"] = 60;
  run.script = testing::fake::script({answer});
  const auto result = sandbox_->run(run);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.modelRequests().size(), 1u);
}

}  // namespace
}  // namespace kelvo
