/*
 * Checks the Grok adapter in two ways. Launch-only tests build a fresh world, change its request
 * or environment, call the adapter and compare the resulting command, files and environment with
 * expected values, without starting a process. Turn tests first install a fake script that replays
 * a fixture, then run the same launch through the turn runner and compare the signals and what the
 * script recorded. The prompt file ties both together: it must exist with the task in it after a
 * launch and be gone after a turn.
 */
#include "agents/grok_adapter.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agents/grok_stream_parser.h"
#include "agents/tests/fake_tool.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
namespace sig = agent_signal;
using Args = std::vector<std::string>;

struct World : testing::ToolWorld {
  // The path is a placeholder that launch-only tests compare but don't run. A test that runs a
  // turn must call install() first, which replaces it with the fake script's path.
  World() : ToolWorld(Harness::grok, "grok-4.7") { env.executables[Harness::grok] = "/opt/bin/grok"; }
  // Holds only for the default turn ID, "turn-1". A test that changes the ID has to take the path
  // from the spec's scratchFiles instead.
  std::string promptFile() const { return (tmp / "data/launch/turn-1-grok-prompt.txt").string(); }
  LaunchSpec launch() const { return GrokAdapter().launch(request, env); }
};

// Argument order matters, as the lists are compared whole: fixed options, then the resume pair,
// then one "--deny" pair per rule. The rules come from the adapter's own list, so this checks that
// each is passed and where, not what it says.
Args expectedArgs(const World& w, const std::string& effort, const Args& resume = {}) {
  Args args = {"--prompt-file",      w.promptFile(), "--output-format",   "streaming-json",
               "--verbatim",         "--no-plan",    "--model",           "grok-4.7",
               "--reasoning-effort", effort,         "--permission-mode", "acceptEdits"};
  args.insert(args.end(), resume.begin(), resume.end());
  for (auto rule : GrokAdapter::denyRules) args.insert(args.end(), {"--deny", std::string(rule)});
  return args;
}

TEST(GrokAdapter, CommandLineByKindOfTurn) {
  struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    std::function<Args(const World&)> expected;
  };
  const Case cases[] = {
      {"a new turn", [](World&) {}, [](const World& w) { return expectedArgs(w, "high"); }},
      {"max effort reads as xhigh", [](World& w) { w.request.candidate.effort = Effort::max; },
       [](const World& w) { return expectedArgs(w, "xhigh"); }},
      {"low effort by name", [](World& w) { w.request.candidate.effort = Effort::low; },
       [](const World& w) { return expectedArgs(w, "low"); }},
      {"a continued session comes before the deny rules", [](World& w) { w.request.sessionRef = "0b9c5f7e-2d4a"; },
       [](const World& w) {
         return expectedArgs(w, "high", {"--resume", "0b9c5f7e-2d4a"});
       }},
      {"a task that looks like an option stays in its file", [](World& w) { w.request.prompt = "--help"; },
       [](const World& w) { return expectedArgs(w, "high"); }},
  };
  for (const auto& c : cases) {
    // A new world for each case keeps one case's request changes and prompt file from reaching the
    // next.
    World w;
    c.setUp(w);
    const LaunchSpec spec = w.launch();
    EXPECT_EQ(spec.arguments, c.expected(w)) << c.name;
    EXPECT_EQ(spec.executable, "/opt/bin/grok") << c.name;
    EXPECT_EQ(spec.directory, w.request.workspace) << c.name;
    // The task travels only in the prompt file, so standard input stays unset.
    EXPECT_EQ(spec.input, std::nullopt) << c.name;
    EXPECT_EQ(spec.scratchFiles, std::vector<fs::path>{w.promptFile()}) << c.name;
    EXPECT_EQ(testing::readFile(w.promptFile()), w.request.prompt) << c.name;
    EXPECT_EQ(spec.environment.at("DISABLE_AUTOUPDATER"), "1") << c.name;
    EXPECT_EQ(spec.environment.at("PATH"), w.env.base.at("PATH")) << c.name;
  }
}

TEST(GrokAdapter, ThePromptFileIsPrivateAndInsideTheLaunchFolder) {
  World w;
  // Joined unchanged into a path, this ID would climb out of the launch folder, and the
  // parent_path() comparison below would fail.
  w.request.turn = TurnID("../../escape");
  const LaunchSpec spec = w.launch();
  ASSERT_EQ(spec.scratchFiles.size(), 1u);
  const fs::path file = spec.scratchFiles[0];
  EXPECT_EQ(file.parent_path(), w.env.paths.launch());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving 0600: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GrokAdapter, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    std::string sentence;
  };
  const Case cases[] = {
      {"privacy mode", [](World& w) { w.request.privacy = true; }, std::string(GrokAdapter::privacyRefusal)},
      {"no tool", [](World& w) { w.env.executables.clear(); }, "Grok is not installed"},
      {"a session reference that reads as an option", [](World& w) { w.request.sessionRef = "--yolo"; },
       "The session to continue has a reference that cannot be passed to the tool."},
      {"a session reference with a space", [](World& w) { w.request.sessionRef = "a b"; },
       "The session to continue has a reference that cannot be passed to the tool."},
  };
  for (const auto& c : cases) {
    World w;
    c.setUp(w);
    // refusal() returns an empty string when the launch succeeds, so a missing refusal fails here
    // too.
    EXPECT_EQ(w.refusal(GrokAdapter()), c.sentence) << c.name;
    // The world creates only "home" and "work", so a "data" folder could only come from a launch
    // that wrote before it refused.
    EXPECT_FALSE(fs::exists(w.tmp / "data")) << c.name;
  }
  World blocked;
  // A plain file at "data" stops the launch folder from being created. That surfaces as a
  // filesystem_error rather than an adapter refusal, so launch() is called directly instead of
  // through refusal().
  blocked.tmp.write("data", "a file where the data folder belongs");
  EXPECT_THROW(blocked.launch(), fs::filesystem_error);
}

TEST(GrokAdapter, TheRegistryHandsItOutWithItsParser) {
  testing::expectRegistered<GrokAdapter, GrokStreamParser>(World());
}

// The runner's clock stands still, so a finish without a duration gets 0 ms.
constexpr int64_t kNoTimePassed = 0;

// The fake tool checks nothing itself: it records what it was given, and
// the prompt file must be there, private, when it starts and gone after.
TEST(GrokAdapter, TurnsRunThroughTheTurnRunner) {
  World w;
  w.request.prompt = "-n is ignored; fix it";
  w.request.sessionRef = "0b9c5f7e-2d4a";
  w.install({"testing/fixtures/grok-edit.jsonl", "", 0});
  const auto signals = w.run(GrokAdapter());
  const std::string text = "I'll fix the test. Fixed the loop bound in main.c.";
  const Finish done{TurnStatusSucceeded{}, text, ModelID("grok-4.7"), TokenUsage{1200, 350, 800, 0}, kNoTimePassed,
                    std::nullopt,          1};
  const std::vector<AgentSignal> expected = {
      sig::Text{"I'll fix "},
      sig::Text{"I'll fix the test."},
      sig::Activity{"Reading README.md"},
      sig::Activity{"Editing main.c"},
      sig::FileChanged{"/home/dev/proj/src/main.c"},
      sig::Activity{"Running rm -rf build"},
      sig::Denied{"Running rm -rf build"},
      sig::Text{text},
      sig::Session{"0b9c5f7e-2d4a-4f1e-9c3b-7a6d5e4f3a21"},
      sig::Finished{done},
  };
  EXPECT_EQ(signals, expected);
  // Compares what the process really received, where the command line test sees only the spec. The
  // script separates arguments with NUL bytes, so those with spaces come back whole.
  EXPECT_EQ(w.tool->arguments(), expectedArgs(w, "high", {"--resume", "0b9c5f7e-2d4a"}));
  // Read from the script's own copy, because the original is gone once the turn has ended.
  EXPECT_EQ(w.tool->record("prompt"), "-n is ignored; fix it");
  EXPECT_EQ(w.tool->record("prompt-mode"), "600\n");
  EXPECT_EQ(w.tool->record("cwd"), w.request.workspace + "\n");
  EXPECT_TRUE(w.tool->environmentHas("DISABLE_AUTOUPDATER=1"));
  EXPECT_FALSE(fs::exists(w.promptFile())) << "the runner removes the prompt file";
}

TEST(GrokAdapter, FailedTurnsThroughTheTurnRunner) {
  struct Case {
    const char* name;
    testing::FakeOutput output;
    TurnStatus status;
    int64_t denials;
  };
  // The exit code alone doesn't decide the status: the rate limit case exits with 0 and still ends
  // as capped. In the second case the reason is the "Error:" line of standard error, not
  // "starting" before it. With no output at all, the sentence falls back to the exit code, here 3.
  const Case cases[] = {
      {"a rate limit caps the plan",
       {"testing/fixtures/grok-rate-limit.jsonl", "", 0},
       TurnStatusCapped{PlanID::grok(), std::nullopt},
       0},
      {"a quit without an end event fails with its last error line",
       {"testing/fixtures/grok-quit.jsonl", "starting\nError: Permission required to run bash\n", 1},
       TurnStatusFailed{"Error: Permission required to run bash"},
       1},
      {"a quit without any reason", {"", "", 3}, TurnStatusFailed{"The agent quit with code 3 and gave no reason."}, 0},
  };
  for (const auto& c : cases) {
    World w;
    w.install(c.output);
    const auto finished = testing::finishOf(w.run(GrokAdapter()));
    // Guards the dereferences below; a failure here leaves the test, so later cases don't run.
    ASSERT_TRUE(finished.has_value()) << c.name;
    EXPECT_EQ(finished->status, c.status) << c.name;
    EXPECT_EQ(finished->permissionDenials, c.denials) << c.name;
    // Cleanup must not depend on success, so the prompt file has to be gone after these endings as
    // well.
    EXPECT_FALSE(fs::exists(w.promptFile())) << c.name;
  }
}

}  // namespace
}  // namespace kelvo
