#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "KelvoCore/line_transport.h"
#include "KelvoCore/process_tree.h"
#include "KelvoCore/text.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/held_work.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "testing/routing.h"

namespace kelvo {
namespace {

using std::chrono::seconds;

class Turns : public testing::FleetFixture {
 protected:
  void TearDown() override {
    // Turns a test left running must not outlive it.
    if (fleet_)
      for (const auto& [turn, run] : fleet_->running) ::kill(-run->pid(), SIGKILL);
  }

  Fleet& ready() {
    backends_ = {recorder_};
    bridge_ = "/usr/bin/kelvod";
    return open();
  }

  void onStrand(const std::function<void(Fleet&)>& body) {
    onFleet([&]() -> async::awaitable<void> {
      body(*fleet_);
      co_return;
    });
  }

  // The failure sentence of the turn's outcome; empty when it has none.
  std::string failure(const AgentID& agent, const TurnID& turn) const {
    const auto& outcome = testing::turnOf(*fleet_, agent, turn).outcome;
    if (!outcome) return {};
    const auto* failed = std::get_if<TurnStatusFailed>(&outcome->status);
    return failed ? failed->reason : "(not failed)";
  }

  std::shared_ptr<testing::RecordingBackend> recorder_ = std::make_shared<testing::RecordingBackend>();
};

TEST_F(Turns, AnAskRunsTheToolAndItsSignalsReachTheFleet) {
  const auto claude = testing::fakeClaude(
      dir_, {R"({"type":"system","subtype":"init","session_id":"sess-42","model":"claude-sonnet-5-5"})",
             R"({"type":"assistant","parent_tool_use_id":null,"message":{"model":"claude-sonnet-5-5","content":[{"type":"tool_use","id":"tu1","name":"Write","input":{"file_path":"/w/hello.txt","content":"hi"}}]}})",
             R"({"type":"assistant","parent_tool_use_id":null,"message":{"model":"claude-sonnet-5-5","content":[{"type":"tool_use","id":"tu2","name":"Edit","input":{"file_path":"/w/hello.txt"}}]}})",
             R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"tu2","type":"tool_result","content":"The file /w/hello.txt has been updated."}]}})",
             R"({"type":"assistant","parent_tool_use_id":null,"message":{"model":"claude-sonnet-5-5","content":[{"type":"text","text":"Wrote hello.txt."}]}})",
             R"({"type":"result","subtype":"success","is_error":false,"result":"Wrote hello.txt.","session_id":"sess-42","duration_ms":10,"usage":{"input_tokens":3,"output_tokens":4}})"});
  backends_ = {std::make_shared<LocalBackend>()};
  bridge_ = "/usr/bin/kelvod";
  Fleet& fleet = open();
  fleet.env.executables[Harness::claudeCode] = claude.string();
  fleet.harnesses = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()})};

  // A subscriber on a real socket sees the pushed frames.
  LineServer server(ctx_.get_executor(), (dir_ / "s.sock").string());
  auto client = LineClient::connect(ctx_.get_executor(), (dir_ / "s.sock").string());
  auto accepted = async::runUntilDone(ctx_, [&] { return server.accept(); });
  fleet.subscribe(accepted);
  std::vector<std::string> frames;
  asio::co_spawn(
      ctx_,
      [&]() -> async::awaitable<void> {
        for (;;) {
          auto line = co_await client->readLine();
          if (!line) break;
          frames.push_back(*line);
        }
      },
      asio::detached);

  Ask ask;
  ask.text = "Please add the tests!";
  const Reply reply = onFleet([&]() -> async::awaitable<Reply> {
    auto awaited = co_await fleet.ask(ask);
    co_return awaited;
  });
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(reply));
  const AgentID agent = std::get<ReplyAsked>(reply).agent;
  const TurnID turn = fleet.state.agents.at(agent).turns.at(0).id;
  EXPECT_EQ(fleet.state.agents.at(agent).running, turn);
  ASSERT_TRUE(fleet.running.contains(turn));

  // The whole road: signals, then the finish hands the turn back.
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return !fleet.state.agents.at(agent).running.has_value(); }));
  EXPECT_FALSE(fleet.running.contains(turn));
  EXPECT_FALSE(fleet.progress.contains(turn));
  const Agent& done = fleet.state.agents.at(agent);
  EXPECT_EQ(done.sessionRef, "sess-42");
  ASSERT_TRUE(done.turns.at(0).outcome.has_value());
  EXPECT_TRUE(isSuccess(done.turns.at(0).outcome->status));
  EXPECT_EQ(done.turns.at(0).outcome->filesChanged, std::vector<std::string>{"/w/hello.txt"});
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] {
    return std::any_of(frames.begin(), frames.end(),
                       [](const std::string& f) { return f.find("{\"activity\":{\"agent\"") != std::string::npos; });
  }));
  EXPECT_EQ(testing::readFile(dir_ / "records/stdin"), "Please add the tests!");
  EXPECT_NE(testing::readFile(dir_ / "records/argv").find(paths().launch().string()), std::string::npos);
  EXPECT_EQ(testing::journalKinds(paths()),
            (std::vector<std::string>{"agentCreated", "turnRouted", "turnStarted", "sessionBound", "turnEnded"}));
}

// A final answer too long for the strand is read aside: the turn still ends
// after its earlier signals, with the answer redacted.
TEST_F(Turns, ALongFinalAnswerEndsTheTurnInOrderAndRedacted) {
  const std::string secret = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
  std::string answer = "Set GITHUB_TOKEN=" + secret + " in CI.";
  while (answer.size() <= Fleet::kFinalTextOnStrand) answer += " All the tests pass.";
  const auto claude = testing::fakeClaude(
      dir_, {R"({"type":"system","subtype":"init","session_id":"sess-42","model":"claude-sonnet-5-5"})",
             R"({"type":"result","subtype":"success","is_error":false,"result":")" + answer +
                 R"(","session_id":"sess-42","duration_ms":10,"usage":{"input_tokens":3,"output_tokens":4}})"});
  backends_ = {std::make_shared<LocalBackend>()};
  bridge_ = "/usr/bin/kelvod";
  Fleet& fleet = open();
  fleet.env.executables[Harness::claudeCode] = claude.string();
  fleet.harnesses = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()})};

  Ask ask;
  ask.text = "Please add the tests!";
  const Reply reply = onFleet([&]() -> async::awaitable<Reply> {
    auto awaited = co_await fleet.ask(ask);
    co_return awaited;
  });
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(reply));
  const AgentID agent = std::get<ReplyAsked>(reply).agent;
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return !fleet.state.agents.at(agent).running.has_value(); }));
  const auto& outcome = fleet.state.agents.at(agent).turns.at(0).outcome;
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(isSuccess(outcome->status));
  EXPECT_EQ(outcome->summary.raw(), UntrustedText(answer).raw());
  EXPECT_EQ(outcome->summary.raw().find(secret), std::string::npos);
  // A long outcome is written by the journal's thread: the state holds it
  // at once, the file once it is synced.
  onFleet([&]() -> async::awaitable<bool> {
    co_await fleet.asideWritten();
    co_return true;
  });
  EXPECT_EQ(testing::journalKinds(paths()),
            (std::vector<std::string>{"agentCreated", "turnRouted", "turnStarted", "sessionBound", "turnEnded"}));
  EXPECT_EQ(testing::readFile(paths().journal()).find(secret), std::string::npos);
}

TEST_F(Turns, TheRequestCarriesABridgeOnlyForLocalClaudeCode) {
  const struct {
    const char* what;
    Harness harness;
    Origin origin;
    bool executableKnown;
    bool bridge;
  } cases[] = {
      {"local Claude Code", Harness::claudeCode, OriginKelvo{}, true, true},
      {"local Codex", Harness::codex, OriginKelvo{}, true, false},
      {"remote Claude Code", Harness::claudeCode, OriginRemote{"box"}, true, false},
      {"no executable path", Harness::claudeCode, OriginKelvo{}, false, false},
  };
  Fleet& fleet = ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fleet.bridgeExecutable = c.executableKnown ? std::optional<std::filesystem::path>("/usr/bin/kelvod") : std::nullopt;
    onStrand([&](Fleet& f) {
      const AgentID agent = testing::addAgent(f, testing::candidateOf(c.harness), c.origin);
      testing::queueTurn(f, agent);
      f.startNext(agent);
    });
    ASSERT_FALSE(recorder_->requests.empty());
    const TurnRequest& request = recorder_->requests.back();
    EXPECT_EQ(request.bridge.has_value(), c.bridge);
    if (c.bridge) {
      EXPECT_EQ(*request.bridge, (PermissionBridge{"/usr/bin/kelvod", paths().socket().string()}));
    }
    const auto* remote = std::get_if<OriginRemote>(&c.origin);
    EXPECT_EQ(request.remoteHost, remote ? std::optional(remote->host) : std::nullopt);
  }
}

TEST_F(Turns, FailedStartsEndTheTurnWithTheirSentence) {
  Fleet& fleet = ready();
  recorder_->refusal = "Could not start with key sk-ant-api03-" + std::string(90, 'A') + " " + std::string(300, 'x');
  using Backends = std::vector<std::shared_ptr<AgentFleetBackend>>;
  const Backends recording{recorder_}, local{std::make_shared<LocalBackend>()};
  const struct {
    const char* what;
    Candidate candidate;
    Origin origin;
    Backends backends;
    std::string sentence;
    Secrets::Reading keyring{};  // what the keyring says of a key
  } cases[] = {
      {"no key saved", testing::candidateOf(Harness::codex, BillingAPIKey{Provider::openai}), OriginKelvo{}, recording,
       "No OpenAI API key is saved in Orvane."},
      {"keyring away", testing::candidateOf(Harness::codex, BillingAPIKey{Provider::openai}), OriginKelvo{}, recording,
       "The keyring did not give the OpenAI API key: it is locked or not running. Unlock it, then ask again.",
       Secrets::Reading{std::nullopt, false}},
      {"key for a server", testing::candidateOf(Harness::claudeCode, BillingAPIKey{Provider::anthropic}),
       OriginRemote{"box"}, recording, "API keys stay on this computer. A server runs on its own sign-in."},
      {"no backend", testing::candidateOf(Harness::grok), OriginKelvo{}, {}, "Nothing here can run Grok."},
      {"tool not installed", testing::candidateOf(Harness::claudeCode), OriginKelvo{}, local,
       AdapterError::notInstalled(Harness::claudeCode).sentence()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fleet.backends = c.backends;
    fleet.readKey = [said = c.keyring](Provider) { return said; };
    AgentID agent;
    TurnID turn;
    onStrand([&](Fleet& f) {
      agent = testing::addAgent(f, c.candidate, c.origin);
      turn = testing::queueTurn(f, agent);
      f.start(agent, turn);
    });
    // A per-token start reads its key off the strand first.
    ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return !failure(agent, turn).empty(); }));
    EXPECT_EQ(failure(agent, turn), c.sentence);
    EXPECT_FALSE(fleet.running.contains(turn));
    EXPECT_FALSE(fleet.state.agents.at(agent).running);
  }
  EXPECT_TRUE(recorder_->requests.empty());

  // A backend's own error is kept redacted and cut to one short line.
  fleet.backends = {recorder_};
  AgentID agent;
  TurnID turn;
  onStrand([&](Fleet& f) {
    agent = testing::addAgent(f, testing::candidateOf(Harness::claudeCode));
    turn = testing::queueTurn(f, agent);
    f.start(agent, turn);
  });
  const std::string sentence = failure(agent, turn);
  EXPECT_EQ(sentence.find("AAAAAAAAAA"), std::string::npos);
  EXPECT_NE(sentence.find("[redacted]"), std::string::npos);
  EXPECT_LE(text::characterCount(sentence), 160u);
  const TurnOutcome& outcome = *testing::turnOf(fleet, agent, turn).outcome;
  EXPECT_EQ(outcome.model, testing::candidateOf(Harness::claudeCode).model);
  EXPECT_EQ(outcome.durationMs, 0);
  EXPECT_EQ(testing::journalKinds(paths()).back(), "turnEnded");
}

// A spawn into a missing folder fails with a message that blames the tool;
// the folder is checked first and named. A server's folder is the server's.
TEST_F(Turns, AMissingTaskFolderEndsTheTurnNamingTheFolder) {
  ready();
  const std::string gone = (dir_ / "moved away").string();
  AgentID agent, remote;
  TurnID turn;
  onStrand([&](Fleet& f) {
    agent = testing::addAgent(f, testing::candidateOf(Harness::claudeCode), OriginKelvo{}, gone);
    turn = testing::queueTurn(f, agent);
    f.start(agent, turn);
    remote = testing::addAgent(f, testing::candidateOf(Harness::claudeCode), OriginRemote{"box"}, gone);
    f.start(remote, testing::queueTurn(f, remote));
  });
  EXPECT_EQ(failure(agent, turn),
            "The task folder " + gone + " is missing. Put it back, or ask again to start in a new folder.");
  ASSERT_EQ(recorder_->requests.size(), 1u) << "only the server's turn reached a backend";
  EXPECT_EQ(recorder_->requests[0].agent, remote);
}

// The keyring answers over D-Bus and can take seconds: a per-token start
// reads its key off the strand and goes on when the key is back. Meanwhile
// the agent starts nothing else, and a turn stopped meanwhile stays ended
// while the agent's next ask gets its own start.
TEST_F(Turns, APerTokenStartReadsItsKeyOffTheStrand) {
  Fleet& fleet = ready();
  testing::HeldWork held;
  fleet.offload = held.launcher();
  fleet.readKey = [](Provider) { return Secrets::Reading{}; };  // the keyring holds no key
  AgentID agent;
  TurnID first, next;
  onStrand([&](Fleet& f) {
    agent = testing::addAgent(f, testing::candidateOf(Harness::codex, BillingAPIKey{Provider::openai}));
    first = testing::queueTurn(f, agent, "one");
    f.startNext(agent);
    f.startNext(agent);  // another ask for the agent while the key is read
  });
  EXPECT_EQ(held.jobs.size(), 1u) << "one keyring read";
  EXPECT_FALSE(testing::turnOf(fleet, agent, first).outcome);

  onStrand([&](Fleet& f) {
    EXPECT_EQ(f.stop(agent), Reply(ReplyOk{}));
    next = testing::queueTurn(f, agent, "two");
    f.startNext(agent);
  });
  EXPECT_EQ(failure(agent, first), "(not failed)") << "stopped";
  EXPECT_EQ(held.jobs.size(), 1u) << "the next turn waits for the read under way";

  held.release();
  testing::drain(ctx_);
  EXPECT_EQ(held.jobs.size(), 1u) << "the next turn reads the key for itself";
  held.release();
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return !failure(agent, next).empty(); }));
  EXPECT_EQ(failure(agent, next), "No OpenAI API key is saved in Orvane.");
  EXPECT_EQ(testing::turnOf(fleet, agent, first).outcome->status, TurnStatus(TurnStatusStopped{}));
  EXPECT_TRUE(recorder_->requests.empty());
  EXPECT_TRUE(fleet.readingKeys.empty());
}

TEST_F(Turns, StartNextPicksTheFirstTurnThatMayStart) {
  Fleet& fleet = ready();
  AgentID agent;
  TurnID first, second;
  onStrand([&](Fleet& f) {
    agent = testing::addAgent(f, testing::candidateOf(Harness::claudeCode));
    first = testing::queueTurn(f, agent, "one");
    second = testing::queueTurn(f, agent, "two");
    // A plan-cap question holds the first back.
    f.emit(EventQuestionOpened{Question(QuestionID::make(), agent, first,
                                        QuestionKindPlanCap{PlanID::claude(), std::nullopt, Overage::unknown},
                                        UntrustedText("capped"), {}, false, f.now())});
    f.startNext(agent);
  });
  ASSERT_EQ(recorder_->requests.size(), 1u);
  EXPECT_EQ(recorder_->requests[0].turn, second);
  EXPECT_EQ(recorder_->requests[0].prompt, "two");
  EXPECT_FALSE(fleet.hasCapQuestion(agent, second));

  // A delayed start holds a turn back too, and a permission question holds every turn.
  onStrand([&](Fleet& f) {
    const TurnID third = testing::queueTurn(f, agent, "three");
    f.waits[third] = async::Task{};
    f.startNext(agent);
    EXPECT_EQ(recorder_->requests.size(), 1u);
    f.waits.erase(third);
    f.emit(EventQuestionOpened{Question(QuestionID::make(), agent, std::nullopt,
                                        QuestionKindPermission{"Bash", std::nullopt}, UntrustedText("?"), {}, false,
                                        f.now())});
    f.startNext(agent);
    EXPECT_EQ(recorder_->requests.size(), 1u);
  });
}

TEST_F(Turns, ARetryWithoutASessionRunsTheLatestRealAsk) {
  Fleet& fleet = ready();
  onStrand([&](Fleet& f) {
    const AgentID agent = testing::addAgent(f, testing::candidateOf(Harness::claudeCode));
    const TurnID real = testing::queueTurn(f, agent, "fix the crash");
    f.emit(EventTurnEnded{agent, real, testing::sampleOutcome(TurnStatusFailed{"network"})});
    f.start(agent, testing::queueTurn(f, agent, std::string(Fleet::continuePrompt)));
    f.emit(EventSessionBound{agent, "s-1"});
    f.start(agent, testing::queueTurn(f, agent, std::string(Fleet::continuePrompt)));
  });
  ASSERT_EQ(recorder_->requests.size(), 2u);
  EXPECT_EQ(recorder_->requests[0].prompt, "fix the crash");
  EXPECT_EQ(recorder_->requests[1].prompt, Fleet::continuePrompt);
  EXPECT_EQ(recorder_->requests[1].sessionRef, "s-1");
  (void)fleet;
}

// A local tool reads its ask as it starts: one that did the work and then
// failed on the network, writing only to its error stream, is continued,
// never handed the same ask to do again.
TEST_F(Turns, ALocalToolThatFailedOnTheNetworkIsContinuedWhateverItPrinted) {
  ready();
  recorder_->script = "cat >/dev/null; echo 'API Error: Connection error. (ECONNRESET)' >&2; exit 1";
  AgentID agent;
  TurnID turn;
  onStrand([&](Fleet& f) {
    agent = testing::addAgent(f, testing::candidateOf(Harness::claudeCode));
    f.emit(EventSessionBound{agent, "s-1"});
    turn = testing::queueTurn(f, agent, "Yes, add tests as well.");
    f.start(agent, turn);
  });
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return !failure(agent, turn).empty(); }));
  ASSERT_TRUE(Fleet::isNetworkFailure(failure(agent, turn))) << failure(agent, turn);
  const auto& turns = fleet_->state.agents.at(agent).turns;
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns.back().ask, Fleet::continuePrompt);
  EXPECT_EQ(turns.back().retryOf, turn);
}

TEST_F(Turns, SignalsUpdateProgressAndJournalOnlyChanges) {
  Fleet& fleet = ready();
  AgentID agent;
  const TurnID turn = TurnID::make();
  const PlanUsage usage = testing::planUsage(PlanID::claude(), 0.5, 1'800'000'000.0, fleet.now());
  PlanUsage later = usage;
  later.observedAt += 60;
  PlanUsage fuller = usage;
  fuller.windows[0].utilization = 0.6;
  onStrand([&](Fleet& f) {
    agent = testing::addAgent(f, testing::candidateOf(Harness::claudeCode));
    f.progress[turn] = Fleet::Progress{{}, {}, f.now(), f.now()};
  });
  const int64_t before = fleet.state.seq;
  const std::vector<AgentSignal> signals = {
      agent_signal::Session{"s-1"},       agent_signal::Session{"s-1"},     agent_signal::FileChanged{"a.c"},
      agent_signal::FileChanged{"b.c"},   agent_signal::FileChanged{"a.c"}, agent_signal::Text{"first"},
      agent_signal::Text{"second"},       agent_signal::PlanUsage{usage},   agent_signal::PlanUsage{later},
      agent_signal::PlanUsage{fuller},    agent_signal::Activity{"Bash: make"}};
  onStrand([&](Fleet& f) {
    for (const auto& s : signals) f.signal(agent, turn, s);
  });
  EXPECT_EQ(fleet.state.seq - before, 3);  // one session, two distinct usages
  EXPECT_EQ(fleet.state.agents.at(agent).sessionRef, "s-1");
  EXPECT_EQ(fleet.state.plans.at("anthropic").windows[0].utilization, 0.6);
  EXPECT_EQ(fleet.progress.at(turn).files, (std::vector<std::string>{"a.c", "b.c"}));
  EXPECT_EQ(fleet.progress.at(turn).text, "second");

  // A denial only counts as a sign of life.
  clock_.advance(seconds(30));
  const Fleet::Progress kept = fleet.progress.at(turn);
  onStrand([&](Fleet& f) { f.signal(agent, turn, agent_signal::Denied{"Bash: rm"}); });
  EXPECT_EQ(fleet.progress.at(turn).lastSignal, fleet.now());
  EXPECT_EQ(fleet.progress.at(turn).files, kept.files);
  EXPECT_EQ(fleet.progress.at(turn).text, kept.text);
  EXPECT_EQ(fleet.state.seq - before, 3);

  // After the finish removed the progress, text and files change nothing.
  onStrand([&](Fleet& f) {
    f.progress.clear();
    f.signal(agent, turn, agent_signal::Text{"late"});
    f.signal(agent, turn, agent_signal::Session{"s-2"});
  });
  EXPECT_TRUE(fleet.progress.empty());
  EXPECT_EQ(fleet.state.agents.at(agent).sessionRef, "s-2");
}

// A delayed start the journal refuses is held: no tool runs for it, nor for
// the agent's next turn, until the start is on disk; then it runs, a second
// process still does not start in the same folder, and a stop reaches it.
TEST_F(Turns, AStartTheJournalRefusesRunsItsToolOnceWritten) {
  ready();
  recorder_->script = "exec sleep 600";
  recorder_->clock = &clock_;
  AgentID agent;
  TurnID first, second;
  onStrand([&](Fleet& f) {
    agent = testing::addAgent(f, testing::candidateOf(Harness::claudeCode));
    first = testing::queueTurn(f, agent);
    second = testing::queueTurn(f, agent, "and then this");
  });
  {
    testing::FullJournal full(paths().journal());
    ASSERT_TRUE(full.armed());
    onStrand([&](Fleet& f) {
      f.start(agent, first);
      f.startNext(agent);
      f.start(agent, second);
    });
    EXPECT_TRUE(recorder_->requests.empty()) << "a tool started before its start was saved";
    EXPECT_TRUE(fleet_->shown().agents.at(agent).turns.size() == 2 && !fleet_->shown().agents.at(agent).running);
  }
  testing::drain(ctx_);
  clock_.advance(async::seconds(fleet_->unsavedRetrySeconds));
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return fleet_->running.contains(first); }));
  EXPECT_EQ(fleet_->state.agents.at(agent).running, first);

  onStrand([&](Fleet& f) {
    EXPECT_EQ(f.runningTurn(agent), first);
    f.startNext(agent);
    f.start(agent, second);
  });
  EXPECT_EQ(recorder_->requests.size(), 1u) << "a second process for the same agent";

  onStrand([&](Fleet& f) { EXPECT_TRUE(std::holds_alternative<ReplyOk>(f.stop(agent))); });
  EXPECT_TRUE(testing::pumpUntil(ctx_, [&] { return !fleet_->running.contains(first); }))
      << "the stop did not reach the running process";
  EXPECT_TRUE(std::holds_alternative<TurnStatusStopped>(testing::turnOf(*fleet_, agent, first).outcome->status));
}

// The tool starts once the change that started its turn is committed: a turn
// that change also ended runs nothing, and leaves no launch note.
TEST_F(Turns, ATurnEndedInTheChangeThatStartedItRunsNothing) {
  Fleet& fleet = ready();
  recorder_->script = "exec sleep 600";
  recorder_->clock = &clock_;
  AgentID agent;
  TurnID turn;
  onStrand([&](Fleet& f) {
    agent = testing::addAgent(f, testing::candidateOf(Harness::claudeCode));
    turn = testing::queueTurn(f, agent);
    Fleet::Change change(f);
    f.start(agent, turn);
    EXPECT_TRUE(recorder_->requests.empty()) << "the tool ran before the change was committed";
    f.emit(EventTurnEnded{agent, turn, testing::sampleOutcome(TurnStatusStopped{})});
    EXPECT_TRUE(change.commit());
  });
  EXPECT_TRUE(recorder_->requests.empty());
  EXPECT_FALSE(fleet.running.contains(turn));
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(paths().root / "groups", ec) || ec);
}

class StallWatch : public Turns {
 protected:
  // Starts a local turn running `script` (silent) and returns it.
  std::pair<AgentID, TurnID> startSilent(const std::string& script, Origin origin = OriginKelvo{}) {
    recorder_->script = script;
    recorder_->clock = &clock_;
    AgentID agent;
    TurnID turn;
    onStrand([&](Fleet& f) {
      agent = testing::addAgent(f, testing::candidateOf(Harness::claudeCode), std::move(origin));
      turn = testing::queueTurn(f, agent);
      f.start(agent, turn);
    });
    EXPECT_TRUE(fleet_->running.contains(turn));
    return {agent, turn};
  }

  // Moves time on and lets every woken watch run its check.
  void pass(double s) {
    clock_.advance(async::seconds(s));
    testing::drain(ctx_);
  }

  // The watch stopped the turn: it is marked stalled or, when the stop has
  // already ended it, its outcome is the stall's failure.
  bool stoppedAsStalled(const std::pair<AgentID, TurnID>& t) {
    if (fleet_->stalled.contains(t.second)) return true;
    for (const auto& record : fleet_->state.agents.at(t.first).turns)
      if (record.id == t.second && record.outcome)
        if (auto* failed = std::get_if<TurnStatusFailed>(&record.outcome->status))
          return failed->reason.starts_with("No output for 30 minutes");
    return false;
  }
};

TEST_F(StallWatch, ASilentTurnIsStoppedAfterThirtyMinutes) {
  ready();
  const auto silent = startSilent("exec sleep 600");
  const pid_t pid = fleet_->running.at(silent.second)->pid();
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return clock_.sleepers() >= 1; }));
  for (int minute = 1; minute < 30; ++minute) pass(60);
  EXPECT_FALSE(stoppedAsStalled(silent));
  pass(60);
  EXPECT_TRUE(stoppedAsStalled(silent));
  // The stop ends the tool; it is reaped once the stop ladder has run its course.
  EXPECT_TRUE(testing::pumpUntil(ctx_, [&] {
    clock_.advance(seconds(1));
    return ::kill(pid, 0) != 0;
  }));
}

TEST_F(StallWatch, SignsOfLifeAPermissionWaitOrAChildKeepATurnRunning) {
  ready();
  // A signal every 20 minutes.
  const auto chatty = startSilent("exec sleep 600");
  // A question for the user.
  const auto asking = startSilent("exec sleep 600");
  onStrand([&](Fleet& f) {
    f.emit(EventQuestionOpened{Question(QuestionID::make(), asking.first, asking.second,
                                        QuestionKindPermission{"Bash", std::nullopt}, UntrustedText("?"), {}, false,
                                        f.now())});
  });
  // A long build below the agent.
  const TurnID building = startSilent("sleep 600; true").second;
  const pid_t builder = fleet_->running.at(building)->pid();
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return clock_.sleepers() >= 3 && ProcessTree::hasChildren(builder); }));
  for (int minute = 1; minute <= 45; ++minute) {
    pass(60);
    if (minute % 20 == 0) onStrand([&](Fleet& f) { f.signal(chatty.first, chatty.second, agent_signal::Activity{"Read"}); });
  }
  EXPECT_TRUE(fleet_->stalled.empty());

  // Once the question is settled, the silence counts again.
  onStrand([&](Fleet& f) { f.emit(EventQuestionClosed{*f.state.agents.at(asking.first).openQuestion, std::nullopt}); });
  pass(60);
  EXPECT_TRUE(stoppedAsStalled(asking));
  EXPECT_FALSE(fleet_->stalled.contains(building));
  EXPECT_FALSE(fleet_->stalled.contains(chatty.second));
}

// Claude Code keeps its approval bridge ("kelvod mcp-approve") as a child
// for the whole session: that child is not work going on. Here the bridge
// is a copy of sh named like it, which runs the file "mcp-approve".
TEST_F(StallWatch, TheTurnsOwnApprovalBridgeDoesNotKeepItRunning) {
  const std::filesystem::path folder = dir_ / "bridge";
  std::filesystem::create_directories(folder);
  const std::filesystem::path bridge = folder / "kelvod";
  std::filesystem::copy_file("/bin/sh", bridge);
  dir_.write("bridge/mcp-approve", "sleep 600; true\n");
  backends_ = {recorder_};
  bridge_ = bridge;
  open();
  const auto silent =
      startSilent("(cd '" + folder.string() + "' && exec '" + bridge.string() + "' mcp-approve) & exec sleep 600");
  const pid_t tool = fleet_->running.at(silent.second)->pid();
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] {
    const auto children = ProcessTree::children(tool);
    return clock_.sleepers() >= 1 && children.size() == 1 && ProcessTree::arguments(children[0]).size() == 2 &&
           ProcessTree::arguments(children[0])[1] == "mcp-approve";
  }));
  for (int minute = 1; minute <= 30; ++minute) pass(60);
  EXPECT_TRUE(stoppedAsStalled(silent));
}

TEST_F(StallWatch, RemoteTurnsAreNotWatched) {
  ready();
  startSilent("exec sleep 600", OriginRemote{"box"});
  testing::drain(ctx_);
  EXPECT_EQ(clock_.sleepers(), 0u);
}

}  // namespace
}  // namespace kelvo
