/*
 * Checks that a turn request becomes the expected Cursor command line, and that the tool's output
 * comes back as signals with the right final status. The earlier tests inspect the launch spec or
 * the refusal alone. The later ones install a fake tool with a fixture stream, error text and an
 * exit code, then drive a turn through the adapter and its parser. Both groups share one builder
 * for the expected arguments, so a changed option has to be updated in one place.
 */
#include "agents/cursor_adapter.h"

#include <gtest/gtest.h>

#include "agents/cursor_stream_parser.h"
#include "agents/tests/fake_tool.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
namespace sig = agent_signal;
using Args = std::vector<std::string>;

const std::string kModel = "gpt-5.4-cursor";

// The base receives kModel, the same name expectedArgs puts after --model, so the request and the
// expectation cannot drift apart.
struct World : testing::ToolWorld {
  World() : ToolWorld(Harness::cursor, kModel) { env.executables[Harness::cursor] = "/opt/bin/cursor-agent"; }
  LaunchSpec launch() const { return CursorAdapter().launch(request, env); }
};

// The resume pair has to come before "--", because what follows that marker is no longer read as
// an option. The prompt goes last for the same reason: "--force everything" then stays plain text.
Args expectedArgs(const Args& resume, const std::string& prompt) {
  Args args = {"-p", "--output-format", "stream-json", "--trust", "--model", kModel};
  args.insert(args.end(), resume.begin(), resume.end());
  args.insert(args.end(), {"--", prompt});
  return args;
}

TEST(CursorAdapter, CommandLineByKindOfTurn) {
  struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    Args expected;
  };
  const Case cases[] = {
      {"a new turn", [](World&) {}, expectedArgs({}, "Fix the failing test.")},
      {"a continued session, the task last", [](World& w) { w.request.sessionRef = "5e3a7c1d-8b2f"; },
       expectedArgs({"--resume", "5e3a7c1d-8b2f"}, "Fix the failing test.")},
      {"a task that looks like an option follows the end of options",
       [](World& w) { w.request.prompt = "--force everything"; }, expectedArgs({}, "--force everything")},
      {"effort, billing and key are not passed",
       [](World& w) {
         // These three values differ from the fixture's, yet the expected arguments and
         // environment are those of an unchanged turn.
         w.request.candidate.effort = Effort::max;
         w.request.candidate.billing = BillingAPIKey{Provider::cursor};
         w.request.apiKey = "key_0123456789";
       },
       expectedArgs({}, "Fix the failing test.")},
  };
  for (const auto& c : cases) {
    World w;
    c.setUp(w);
    const LaunchSpec spec = w.launch();
    EXPECT_EQ(spec.arguments, c.expected) << c.name;
    EXPECT_EQ(spec.executable, "/opt/bin/cursor-agent") << c.name;
    EXPECT_EQ(spec.environment, w.env.base) << c.name;
    EXPECT_EQ(spec.directory, w.request.workspace) << c.name;
    EXPECT_EQ(spec.input, std::nullopt) << c.name;
    EXPECT_TRUE(spec.scratchFiles.empty()) << c.name;
    EXPECT_TRUE(spec.redactedCommand().ends_with(" -- [prompt]")) << c.name << ": logs show no task";
  }
}

TEST(CursorAdapter, Refusals) {
  struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    std::string sentence;
  };
  const Case cases[] = {
      {"privacy mode", [](World& w) { w.request.privacy = true; },
       "Cursor contacts Cursor's update hosts, so privacy mode does not use it."},
      {"no tool", [](World& w) { w.env.executables.clear(); }, "Cursor is not installed"},
      {"a session reference that reads as an option", [](World& w) { w.request.sessionRef = "-h"; },
       "The session to continue has a reference that cannot be passed to the tool."},
  };
  for (const auto& c : cases) {
    World w;
    c.setUp(w);
    EXPECT_EQ(w.refusal(CursorAdapter()), c.sentence) << c.name;
  }
}

TEST(CursorAdapter, TheRegistryHandsItOutWithItsParser) {
  testing::expectRegistered<CursorAdapter, CursorStreamParser>(World());
}

TEST(CursorAdapter, TurnsRunThroughTheTurnRunner) {
  World w;
  w.request.prompt = "-v: explain the failure";
  w.request.sessionRef = "5e3a7c1d-8b2f-4d6e-9a0c-1f2e3d4c5b6a";
  w.install({"testing/fixtures/cursor-edit.jsonl", "", 0});
  const std::string session = "5e3a7c1d-8b2f-4d6e-9a0c-1f2e3d4c5b6a";
  // The values come from the fixture stream, so a change there must be repeated here. TokenUsage
  // takes input, output, cache read and cache write tokens in that order, and 8123 is the duration
  // in milliseconds.
  Finish done{TurnStatusSucceeded{},
              "Fixed the loop bound in loop.c.",
              ModelID(kModel),
              TokenUsage{5000, 400, 3000, 100},
              8123,
              std::nullopt,
              0};
  // Order counts in this comparison: the editing activity comes before its FileChanged, and
  // Finished is last. The closing text appears twice, once as its own signal and once inside
  // Finished.
  const std::vector<AgentSignal> expected = {
      sig::Session{session},
      sig::Text{"I'll read the test first."},
      sig::Activity{"Reading loop_test.c"},
      sig::Activity{"Editing loop.c"},
      sig::FileChanged{"/home/dev/proj/src/loop.c"},
      sig::Activity{"Running make test"},
      sig::Text{"Fixed the loop bound in loop.c."},
      sig::Finished{done},
  };
  EXPECT_EQ(w.run(CursorAdapter()), expected);
  EXPECT_EQ(w.tool->arguments(), expectedArgs({"--resume", session}, "-v: explain the failure"));
  EXPECT_EQ(w.tool->record("cwd"), w.request.workspace + "\n");
}

TEST(CursorAdapter, FailedTurnsThroughTheTurnRunner) {
  struct Case {
    const char* name;
    testing::FakeOutput output;
    TurnStatus status;
  };
  // The exit code alone does not decide the status. A usage limit gives Capped although the tool
  // exits with 1, and an exit of 0 still fails when no result arrived. In that second case the
  // reason is the last line of the error text, so "retrying" is passed over.
  const Case cases[] = {
      {"a usage limit caps the plan",
       {"testing/fixtures/cursor-usage-limit.jsonl", "", 1},
       TurnStatusCapped{PlanID::cursor(), std::nullopt}},
      {"an exit of 0 without a result fails with the last error line",
       {"", "retrying\nError: not signed in\n", 0},
       TurnStatusFailed{"Error: not signed in"}},
      {"a crash without any reason",
       {"", "", 134},
       TurnStatusFailed{"The agent quit with code 134 and gave no reason."}},
  };
  for (const auto& c : cases) {
    World w;
    w.install(c.output);
    const auto finished = testing::finishOf(w.run(CursorAdapter()));
    // Stops the test before the optional is dereferenced below, which would be undefined behaviour
    // if the run gave no Finished signal.
    ASSERT_TRUE(finished.has_value()) << c.name;
    EXPECT_EQ(finished->status, c.status) << c.name;
  }
}

}  // namespace
}  // namespace kelvo
