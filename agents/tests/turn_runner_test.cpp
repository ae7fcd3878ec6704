#include "agents/turn_runner.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "agents/tests/child_support.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::runUntil;
namespace sig = agent_signal;

// Records what it is given; its answers come from the test.
struct ParserLog {
  std::vector<std::string> lines;
  std::optional<int> exitCode;
  std::string tail;
};

class FakeParser final : public StreamParser {
 public:
  using OnLine = std::function<std::vector<AgentSignal>(std::string_view)>;
  using OnEnd = std::function<std::vector<AgentSignal>(int)>;
  FakeParser(std::shared_ptr<ParserLog> log, OnLine onLine, OnEnd onEnd)
      : log_(std::move(log)), onLine_(std::move(onLine)), onEnd_(std::move(onEnd)) {}
  std::vector<AgentSignal> consume(std::string_view line) override {
    log_->lines.emplace_back(line);
    return onLine_ ? onLine_(line) : std::vector<AgentSignal>{};
  }
  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override {
    log_->exitCode = exitCode;
    log_->tail = stderrTail;
    return onEnd_ ? onEnd_(exitCode) : std::vector<AgentSignal>{};
  }

 private:
  std::shared_ptr<ParserLog> log_;
  OnLine onLine_;
  OnEnd onEnd_;
};

Finish finish(TurnStatus status, std::optional<int64_t> durationMs = std::nullopt) {
  Finish f;
  f.status = std::move(status);
  f.durationMs = durationMs;
  return f;
}

LaunchSpec shSpec(const std::string& script) {
  return LaunchSpec{"/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}}, "/", std::nullopt, {}};
}

// One turn on a manual clock, with its parser's log and everything streamed.
struct Turn {
  asio::io_context ctx;
  async::ManualClock clock;
  std::shared_ptr<ParserLog> log = std::make_shared<ParserLog>();
  std::shared_ptr<RunningTurn> turn;
  std::vector<AgentSignal> signals;
  bool ended = false;

  explicit Turn(const LaunchSpec& spec, FakeParser::OnLine onLine = {}, FakeParser::OnEnd onEnd = {},
                std::function<void()> atEnd = {}) {
    turn = TurnRunner::start(ctx.get_executor(), spec, std::make_unique<FakeParser>(log, onLine, onEnd),
                             TurnTimings{&clock, 4s, 8s, 2s, 10s});
    asio::co_spawn(ctx, drain(std::move(atEnd)), asio::detached);
  }
  async::awaitable<void> drain(std::function<void()> atEnd) {
    for (;;) {
      auto s = co_await turn->next();
      if (!s) break;
      signals.push_back(*s);
    }
    if (atEnd) atEnd();
    ended = true;
  }
  bool runToEnd() { return runUntil(ctx, [&] { return ended; }); }
  bool sawLine(const std::string& line) {
    return runUntil(ctx, [&] { return std::count(log->lines.begin(), log->lines.end(), line) > 0; });
  }
  std::vector<Finish> finishes() const {
    std::vector<Finish> out;
    for (const auto& s : signals)
      if (auto* f = std::get_if<sig::Finished>(&s)) out.push_back(f->_0);
    return out;
  }
};

TEST(TurnRunner, OutputLinesReachTheParserWhole) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty line dropped, unterminated rest last", "printf 'one\\n\\nrest'", {"one", "rest"}},
      {"carriage return kept", "printf 'crlf\\r\\nnext\\n'", {"crlf\r", "next"}},
      {"line longer than one read", "head -c 200000 /dev/zero | tr '\\0' a; echo; echo after",
       {std::string(200000, 'a'), "after"}},
  };
  for (const auto& c : cases) {
    Turn t(shSpec(c.script));
    ASSERT_TRUE(t.runToEnd()) << c.name;
    EXPECT_EQ(t.log->lines, c.lines) << c.name;
  }
}

// Large output is parsed away from the strand: lines and their signals still
// come in the order the tool wrote them, short ones around long ones.
TEST(TurnRunner, LongLinesKeepTheirPlaceAmongShortOnes) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<size_t> sizes;
  };
  const std::string b = "head -c 100000 /dev/zero | tr '\\0' b";
  const Case cases[] = {
      {"long between short", "echo a; " + b + "; echo; echo c", {1, 100000, 1}},
      {"long unterminated rest", "echo a; " + b, {1, 100000}},
      {"several long in one read", "for i in 1 2 3; do " + b + "; echo; done; echo z", {100000, 100000, 100000, 1}},
  };
  for (const auto& c : cases) {
    Turn t(shSpec(c.script), [](std::string_view line) {
      return std::vector<AgentSignal>{sig::Text{std::to_string(line.size())}};
    });
    ASSERT_TRUE(t.runToEnd()) << c.name;
    std::vector<size_t> lines, texts;
    for (const auto& line : t.log->lines) lines.push_back(line.size());
    for (const auto& s : t.signals)
      if (auto* text = std::get_if<sig::Text>(&s)) texts.push_back(std::stoul(text->_0));
    EXPECT_EQ(lines, c.sizes) << c.name;
    EXPECT_EQ(texts, c.sizes) << c.name;
  }
}

TEST(TurnRunner, StandardErrorTailIsItsLast8192Bytes) {
  Turn t(shSpec("head -c 11808 /dev/zero | tr '\\0' a >&2; head -c 8192 /dev/zero | tr '\\0' b >&2; exit 4"));
  ASSERT_TRUE(t.runToEnd());
  EXPECT_EQ(t.log->tail, std::string(8192, 'b'));
  EXPECT_EQ(t.log->exitCode, 4);
}

TEST(TurnRunner, ExactlyOneFinishReachesTheStream) {
  using Signals = std::vector<AgentSignal>;
  struct Case {
    const char* name;
    std::string script;
    FakeParser::OnLine onLine;
    FakeParser::OnEnd onEnd;
    Signals expected;
  };
  const Signals twoFinishes{sig::Finished{finish(TurnStatusSucceeded{}, 5)},
                            sig::Finished{finish(TurnStatusFailed{"late"}, 6)}, sig::Text{"after"}};
  const Case cases[] = {
      {"exit 0 without a finish",
       "exit 0",
       {},
       {},
       {sig::Finished{finish(TurnStatusFailed{"The agent quit with code 0 and gave no reason."}, 0)}}},
      {"killed from outside",
       "kill -KILL $$",
       {},
       {},
       {sig::Finished{finish(TurnStatusFailed{"The agent quit with code 137 and gave no reason."}, 0)}}},
      {"only the first of two finishes",
       "echo x",
       [&](std::string_view) { return twoFinishes; },
       [](int) { return Signals{sig::Finished{finish(TurnStatusStopped{})}}; },
       {sig::Finished{finish(TurnStatusSucceeded{}, 5)}, sig::Text{"after"}}},
  };
  for (const auto& c : cases) {
    Turn t(shSpec(c.script), c.onLine, c.onEnd);
    ASSERT_TRUE(t.runToEnd()) << c.name;
    EXPECT_EQ(t.signals, c.expected) << c.name;
  }
}

TEST(TurnRunner, AFinishWithoutDurationGetsTheTimeSinceTheSpawn) {
  for (std::optional<int64_t> given : {std::optional<int64_t>(), std::optional<int64_t>(77)}) {
    async::ManualClock* clock = nullptr;
    Turn t(
        shSpec("echo working"),
        [&](std::string_view) {
          clock->advance(1234ms);
          return std::vector<AgentSignal>{};
        },
        [&](int) { return std::vector<AgentSignal>{sig::Finished{finish(TurnStatusSucceeded{}, given)}}; });
    clock = &t.clock;
    ASSERT_TRUE(t.runToEnd());
    ASSERT_EQ(t.finishes().size(), 1u);
    EXPECT_EQ(t.finishes()[0].durationMs, given.value_or(1234));
  }
}

TEST(TurnRunner, AfterStopAFailureIsReportedAsStoppedButSuccessStays) {
  struct Case {
    TurnStatus fromParser;
    TurnStatus reported;
  };
  const Case cases[] = {
      {TurnStatusFailed{"interrupted"}, TurnStatusStopped{}},
      {TurnStatusCapped{PlanID::claude(), std::nullopt}, TurnStatusStopped{}},
      {TurnStatusSucceeded{}, TurnStatusSucceeded{}},
  };
  for (const auto& c : cases) {
    Turn t(shSpec("echo ready; exec sleep 1000"), {},
           [&](int) { return std::vector<AgentSignal>{sig::Finished{finish(c.fromParser)}}; });
    ASSERT_TRUE(t.sawLine("ready"));
    t.turn->stop();
    ASSERT_TRUE(t.runToEnd());
    ASSERT_EQ(t.finishes().size(), 1u);
    EXPECT_EQ(t.finishes()[0].status, c.reported);
    EXPECT_EQ(t.log->exitCode, 130);
  }
}

// A tool that survives SIGINT and SIGTERM ends at the ladder's SIGKILL; a
// second stop() neither runs the hook again nor sends another SIGINT.
TEST(TurnRunner, StopLadderEndsAToolThatIgnoresInterruptAndTerminate) {
  Turn t(shSpec("trap 'echo int' INT; trap 'echo term' TERM; echo ready; while :; do sleep 1 & wait $!; done"));
  int hooks = 0;
  t.turn->setOnStop([&] { ++hooks; });
  ASSERT_TRUE(t.sawLine("ready"));
  t.turn->stop();
  t.turn->stop();
  ASSERT_TRUE(t.sawLine("int"));
  ASSERT_TRUE(runUntil(t.ctx, [&] { return t.clock.sleepers() == 1; }));
  t.clock.advance(4s);
  ASSERT_TRUE(t.sawLine("term"));
  EXPECT_FALSE(t.ended);
  t.clock.advance(4s);
  ASSERT_TRUE(t.runToEnd());
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(std::count(t.log->lines.begin(), t.log->lines.end(), "int"), 1);
  EXPECT_EQ(t.log->exitCode, 137);
  ASSERT_EQ(t.finishes().size(), 1u);
  EXPECT_EQ(t.finishes()[0].status, TurnStatus(TurnStatusStopped{}));
  EXPECT_TRUE(runUntil(t.ctx, [&] { return Spawn::live().empty(); }));  // reaped after the ladder
}

// Once its finish is delivered the fleet lets go of a turn, so a tool that
// goes on running after it must be stopped by the runner.
TEST(TurnRunner, AToolStillRunningAfterItsFinishIsStopped) {
  struct Case {
    const char* name;
    std::string script;
    bool waitsOutTheGrace;
    int exitCode;
  };
  const Case cases[] = {
      {"ends by itself", "echo result", false, 0},
      {"a second finish stops it at once", "echo result; echo result; exec sleep 1000", false, 130},
      {"still running after the grace", "echo result; exec sleep 1000", true, 130},
  };
  for (const auto& c : cases) {
    Turn t(shSpec(c.script), [](std::string_view line) {
      if (line != "result") return std::vector<AgentSignal>{};
      return std::vector<AgentSignal>{sig::Finished{finish(TurnStatusSucceeded{}, 1)}};
    });
    if (c.waitsOutTheGrace) {
      ASSERT_TRUE(t.sawLine("result")) << c.name;
      ASSERT_TRUE(runUntil(t.ctx, [&] { return t.clock.sleepers() == 1; })) << c.name;
      EXPECT_FALSE(t.ended) << c.name;
      t.clock.advance(10s);
    }
    ASSERT_TRUE(t.runToEnd()) << c.name;
    EXPECT_EQ(t.log->exitCode, c.exitCode) << c.name;
    ASSERT_EQ(t.finishes().size(), 1u) << c.name;
    EXPECT_EQ(t.finishes()[0].status, TurnStatus(TurnStatusSucceeded{})) << c.name;
  }
}

// A background process that inherited standard output must not keep the
// turn open after the tool itself has exited.
TEST(TurnRunner, AGrandchildHoldingTheOutputIsCutOffAfterTheDrain) {
  testing::TempDir tmp;
  Turn t(shSpec("sleep 1000 & echo $! > " + (tmp / "gp").string() + "; echo done"));
  pid_t grandchild = testing::pidFromFile(t.ctx, tmp / "gp");
  ASSERT_TRUE(t.sawLine("done"));
  ASSERT_TRUE(runUntil(t.ctx, [&] { return t.clock.sleepers() == 1; }));
  EXPECT_FALSE(t.ended);
  t.clock.advance(2s);
  ASSERT_TRUE(t.runToEnd());
  ASSERT_EQ(t.finishes().size(), 1u);
  EXPECT_EQ(t.finishes()[0].status, TurnStatus(TurnStatusFailed{"The agent quit with code 0 and gave no reason."}));
  EXPECT_TRUE(runUntil(t.ctx, [&] { return testing::processGone(grandchild); }));
}

TEST(TurnRunner, ScratchFilesAreGoneBeforeTheStreamEnds) {
  testing::TempDir tmp;
  auto spec = shSpec("exit 0");
  spec.scratchFiles = {tmp.write("a.json", "{}"), tmp.write("b.json", "{}"), tmp / "never-written"};
  bool goneAtEnd = false;
  Turn t(spec, {}, {}, [&] {
    goneAtEnd = std::none_of(spec.scratchFiles.begin(), spec.scratchFiles.end(),
                             [](const auto& f) { return std::filesystem::exists(f); });
  });
  ASSERT_TRUE(t.runToEnd());
  EXPECT_TRUE(goneAtEnd);
}

TEST(TurnRunner, AToolThatCannotStartThrowsAndTouchesNothing) {
  testing::TempDir tmp;
  LaunchSpec spec{"/nonexistent/claude", {}, {}, "/", std::nullopt, {tmp.write("settings.json", "{}")}};
  asio::io_context ctx;
  auto log = std::make_shared<ParserLog>();
  EXPECT_THROW(TurnRunner::start(ctx.get_executor(), spec, std::make_unique<FakeParser>(log, nullptr, nullptr)),
               SpawnError);
  EXPECT_TRUE(std::filesystem::exists(spec.scratchFiles[0]));
}

}  // namespace
}  // namespace kelvo
