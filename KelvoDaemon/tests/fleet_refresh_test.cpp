// Detection and discovery through the fleet, with a stand-in Claude Code on
// a temporary folder and session files laid out in the fleet's home.
#include <gtest/gtest.h>

#include <fstream>

#include "agents/tests/session_home.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/held_work.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "testing/records.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

using SignIn = HarnessStatus::SignIn;

// One user record is enough for discovery to read the folder from cwd and the reference from
// sessionId. Both arguments are spliced into the JSON as they are, so they must hold no quotes or
// backslashes.
std::string claudeSession(const std::string& ref, const std::string& workspace) {
  return testing::jsonl({R"({"type":"user","cwd":")" + workspace + R"(","sessionId":")" + ref +
                         R"(","message":{"role":"user","content":"a task"}})"});
}
// Here the reference and the folder sit in the session_meta record, ahead of the user's message.
// The id comes from that record and not from the file name: rollout-1.jsonl is listed as
// "codex:r1" further down.
std::string codexSession(const std::string& ref, const std::string& workspace) {
  return testing::jsonl(
      {R"({"timestamp":"2026-12-14T05:11:44Z","type":"session_meta","payload":{"id":")" + ref + R"(","cwd":")" +
           workspace + R"("}})",
       R"({"timestamp":"2026-12-14T05:11:44Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"a task"}]}})"});
}

class Refresh : public testing::FleetFixture {
 protected:
  void SetUp() override {
    open();
    // Answers "--version" once the gate file exists, and "auth status" as signed in.
    const fs::path tool = dir_ / "bin/claude";
    fs::create_directories(tool.parent_path());
    // The version branch loops until the gate file exists, which lets a test hold a detection
    // midway; any other first argument is answered at once. The stream is a temporary, so the
    // script is closed before anything tries to run it.
    std::ofstream(tool) << "#!/bin/sh\nif [ \"$1\" = --version ]; then\n"
                           "  while [ ! -e '" + gate().string() + "' ]; do sleep 0.01; done\n"
                           "  echo '2.1.0 (Claude Code)'\nelse\n"
                           "  echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}'\nfi\n";
    fs::permissions(tool, fs::perms(0755));
    fleet_->env.executables[Harness::claudeCode] = tool.string();
  }

  fs::path gate() const { return dir_ / "gate"; }
  // Only the file's existence counts. Nothing removes it again, so once a test has opened the gate
  // every later version probe passes straight through.
  void openGate() { std::ofstream(gate()) << ""; }

  // The age is in seconds before the manual clock's now, so a larger one means an older session.
  // The time is set after the stream has closed, as the write itself would move it. A second call
  // with the same path replaces the file.
  void session(const std::string& relative, const std::string& content, double age) {
    const fs::path file = paths().home / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
    testing::setModified(file, clock_.now() - age);
  }

  // Drives the event loop on this thread until the reply is there, so the request and the local
  // context outlive the coroutine that uses them.
  Reply handle(const Request& request) {
    const RequestContext context;
    return async::runUntilDone(ctx_, [&] { return fleet_->handle(request, context); });
  }
};

TEST_F(Refresh, HabitsFollowTheMostRecentSessionOfEachFolder) {
  openGate();
  struct Case {
    double claudeAge, codexAge;
    Harness app;
  };
  // The ages swap between the rounds: at 100 against 50 the Codex session is the newer one in app,
  // then at 50 against 100 the Claude one is. The lib session, at 10, is the newest of all, yet it
  // must not sway app.
  for (const Case c : {Case{100, 50, Harness::codex}, Case{50, 100, Harness::claudeCode}}) {
    session(".claude/projects/-home-ann-app/c1.jsonl", claudeSession("c1", "/home/ann/app"), c.claudeAge);
    session(".claude/projects/-home-ann-lib/c2.jsonl", claudeSession("c2", "/home/ann/lib"), 10);
    session(".codex/sessions/2026/12/14/rollout-1.jsonl", codexSession("r1", "/home/ann/app"), c.codexAge);
    onFleet([&] { return fleet_->refreshHarnesses(); });
    EXPECT_EQ(fleet_->habits, (std::map<std::string, Harness>{{"/home/ann/app", c.app},
                                                               {"/home/ann/lib", Harness::claudeCode}}));
  }
  // Stops the test on a wrong size, since the checks below index the list by position.
  ASSERT_EQ(fleet_->harnesses.size(), allCases<Harness>.size());
  for (size_t i = 0; i < allCases<Harness>.size(); ++i) EXPECT_EQ(fleet_->harnesses[i].harness, allCases<Harness>[i]);
  EXPECT_EQ(fleet_->harnesses[0].version, "2.1.0 (Claude Code)");
  EXPECT_EQ(fleet_->harnesses[0].signIn, SignIn::signedIn);
  EXPECT_FALSE(fleet_->harnesses[1].path);
}

// While a probe hangs, the fleet answers other requests; the refresh lands
// once the probe ends.
TEST_F(Refresh, DetectionRunsOffTheFleet) {
  // The gate is still shut, so this refresh cannot finish. The spawned coroutine moves only while
  // ctx_ is being run, which the next call does.
  auto refreshed = asio::co_spawn(fleet_->serial().strand(), fleet_->refreshHarnesses(), asio::use_future);
  // A detection that blocked the strand would keep this reply from ever coming.
  EXPECT_EQ(handle(RequestHello{"app", "1"}), Reply(ReplyHello{Fleet::identity()}));
  EXPECT_TRUE(fleet_->harnesses.empty());
  openGate();
  // Polls the future and posts itself again, so the loop keeps serving the refresh. Blocking on
  // get() here would leave nobody running ctx_.
  async::runUntilDone(ctx_, [&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while (refreshed.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      co_await asio::post(ex, async::use_awaitable);
  });
  refreshed.get();
  EXPECT_EQ(fleet_->harnesses.size(), allCases<Harness>.size());
}

// Every preview and ask before the first detection needs one; a burst of
// them runs one detection and every one of them waits for it.
TEST_F(Refresh, RequestsBeforeTheFirstDetectionShareOneRun) {
  // Offloaded jobs pile up here until release(), so the test can count them before any has run.
  testing::HeldWork held;
  fleet_->offload = held.launcher();
  const auto preview = [this] {
    // The inner lambda copies the ask, because this function returns before the coroutine has run.
    const Ask ask{"fix the crash", paths().home.string(), std::nullopt, std::nullopt, AskSource::text, {}};
    return asio::co_spawn(fleet_->serial().strand(), [this, ask] { return fleet_->preview(ask); }, asio::use_future);
  };
  auto first = preview(), second = preview();
  // An explicit refresh joins the run the two previews are waiting for, so three requests make one
  // job.
  auto refreshed = asio::co_spawn(fleet_->serial().strand(), [this] { return fleet_->refreshHarnesses(); },
                                  asio::use_future);
  testing::drain(ctx_);
  EXPECT_EQ(held.jobs.size(), 1u);
  EXPECT_FALSE(testing::ready(first) || testing::ready(second) || testing::ready(refreshed));

  // Opened before the release, or the released job would hang in its version probe.
  openGate();
  held.release();
  // Has to be an assertion: get() on a future that never became ready would block the test for
  // good.
  ASSERT_TRUE(testing::pumpUntil(
      ctx_, [&] { return testing::ready(first) && testing::ready(second) && testing::ready(refreshed); }));
  EXPECT_EQ(fleet_->harnesses.size(), allCases<Harness>.size());
  const RoutePlan plan = first.get();
  EXPECT_TRUE(decision(plan)) << "routed on the detection it waited for";
  EXPECT_EQ(second.get(), plan);

  // A detection asked for after that one landed runs afresh.
  auto again = asio::co_spawn(fleet_->serial().strand(), [this] { return fleet_->refreshHarnesses(); },
                              asio::use_future);
  testing::drain(ctx_);
  EXPECT_EQ(held.jobs.size(), 1u);
  held.release();
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return testing::ready(again); }));
}

TEST_F(Refresh, DoctorReplacesTheHarnessesRoutingSees) {
  openGate();
  session(".claude/projects/-home-ann-app/c1.jsonl", claudeSession("c1", "/home/ann/app"), 100);
  // A stale entry that the new detection must drop. The report and the fleet's list have to be
  // equal afterwards, so the old list is replaced and not merged into.
  fleet_->harnesses = {HarnessStatus{Harness::grok, "/old/grok", "0.1", SignIn::signedIn, {}, false, {}}};
  const Reply reply = handle(RequestDoctor{});
  ASSERT_TRUE(std::holds_alternative<ReplyDoctor>(reply));
  const DoctorReport& report = std::get<ReplyDoctor>(reply)._0;
  EXPECT_FALSE(report.onDeviceModel);
  EXPECT_EQ(report.discoveredSessions, 1);
  EXPECT_EQ(fleet_->harnesses, report.harnesses);
  ASSERT_FALSE(report.harnesses.empty());
  EXPECT_EQ(report.harnesses[0].signIn, SignIn::signedIn);
}

TEST_F(Refresh, SessionsLeaveOutThoseAnAgentCarries) {
  session(".claude/projects/-home-ann-app/same.jsonl", claudeSession("same", "/home/ann/app"), 100);
  session(".claude/projects/-home-ann-app/free.jsonl", claudeSession("free", "/home/ann/app"), 300);
  session(".codex/sessions/2026/12/14/rollout-1.jsonl", codexSession("r1", "/home/ann/app"), 200);
  // An agent resumed from a Codex session whose reference reads "same".
  const AgentID agent("a1");
  Candidate codex{Harness::codex, ModelID("gpt-5.5"), Effort::high, BillingLocal{}};
  // The agent is created first, as the binding that follows refers to it by id.
  fleet_->emit(EventAgentCreated{Agent(agent, "task", codex, "/home/ann/app", OriginKelvo{}, clock_.now())});
  fleet_->emit(EventSessionBound{agent, "same"});

  const Reply reply = handle(RequestSessions{});
  ASSERT_TRUE(std::holds_alternative<ReplySessions>(reply));
  std::vector<std::string> ids;
  for (const auto& s : std::get<ReplySessions>(reply)._0) ids.push_back(s.id());
  // Newest first: r1 is 200 seconds old and free is 300, although free was written to disk before
  // r1.
  EXPECT_EQ(ids, (std::vector<std::string>{"codex:r1", "claude-code:free"}));
}

}  // namespace
}  // namespace kelvo
