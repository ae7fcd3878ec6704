#include "agents/ombrel_adapter.h"

#include <gtest/gtest.h>

#include "agents/ombrel_parser.h"
#include "agents/tests/fake_tool.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Args = std::vector<std::string>;

struct World : testing::ToolWorld {
  World() : ToolWorld(Harness::ombrel, "ombrel-default") { env.executables[Harness::ombrel] = "/opt/bin/ombrel"; }
  LaunchSpec launch() const { return OmbrelAdapter().launch(request, env); }
};

TEST(OmbrelAdapter, CommandLineByKindOfTurn) {
  struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    std::function<Args(const World&)> expected;
  };
  const Case cases[] = {
      {"the backend's model is not named; max effort reads as xhigh",
       [](World& w) { w.request.candidate.effort = Effort::max; },
       [](const World& w) {
         return Args{"--dir", w.request.workspace,    "--output-format", "json", "--reasoning-effort", "xhigh",
                     "--",    "Fix the failing test."};
       }},
      {"a named model and effort",
       [](World& w) {
         w.request.candidate.model = ModelID("ombrel-large");
         w.request.candidate.effort = Effort::medium;
       },
       [](const World& w) {
         return Args{"--dir",        w.request.workspace,  "--output-format", "json", "--model",
                     "ombrel-large", "--reasoning-effort", "medium",          "--",   "Fix the failing test."};
       }},
      {"a follow-up names neither model nor effort",
       [](World& w) {
         w.request.sessionRef = "omb_7f3e2a1c9b";
         w.request.candidate.model = ModelID("ombrel-large");
       },
       [](const World&) {
         return Args{"send", "omb_7f3e2a1c9b", "--output-format", "json", "--", "Fix the failing test."};
       }},
      {"a task that looks like an option follows the end of options", [](World& w) { w.request.prompt = "--dir /"; },
       [](const World& w) {
         return Args{"--dir",  w.request.workspace, "--output-format", "json", "--reasoning-effort", "high", "--",
                     "--dir /"};
       }},
  };
  for (const auto& c : cases) {
    World w;
    c.setUp(w);
    const LaunchSpec spec = w.launch();
    EXPECT_EQ(spec.arguments, c.expected(w)) << c.name;
    EXPECT_EQ(spec.executable, "/opt/bin/ombrel") << c.name;
    EXPECT_EQ(spec.environment.at("OMBREL_NO_UPDATE_NOTICE"), "1") << c.name;
    EXPECT_EQ(spec.environment.at("HOME"), w.env.base.at("HOME")) << c.name;
    EXPECT_EQ(spec.directory, w.request.workspace) << c.name;
    EXPECT_EQ(spec.input, std::nullopt) << c.name;
    EXPECT_TRUE(spec.scratchFiles.empty()) << c.name;
    EXPECT_TRUE(spec.redactedCommand().ends_with(" -- [prompt]")) << c.name << ": logs show no task";
  }
}

TEST(OmbrelAdapter, Refusals) {
  struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    std::string sentence;
  };
  const Case cases[] = {
      {"privacy mode, before the tool is looked up",
       [](World& w) {
         w.request.privacy = true;
         w.env.executables.clear();
       },
       "Ombrel runs in Ombrel's cloud, so privacy mode does not use it."},
      {"no tool", [](World& w) { w.env.executables.clear(); }, "Ombrel is not installed"},
      {"a session reference that reads as an option", [](World& w) { w.request.sessionRef = "--model=x"; },
       "The session to continue has a reference that cannot be passed to the tool."},
  };
  for (const auto& c : cases) {
    World w;
    c.setUp(w);
    EXPECT_EQ(w.refusal(OmbrelAdapter()), c.sentence) << c.name;
  }
}

TEST(OmbrelAdapter, TheRegistryHandsItOutWithItsParser) {
  testing::expectRegistered<OmbrelAdapter, OmbrelParser>(World());
}

// Ombrel reports no duration, and the runner's clock stands still: 0 ms.
Finish finished(TurnStatus status, std::string text) {
  return Finish{std::move(status), std::move(text), ModelID("ombrel-default"), {}, 0, std::nullopt, 0};
}

TEST(OmbrelAdapter, TurnsRunThroughTheTurnRunner) {
  World fresh;
  fresh.request.prompt = "-rf: what does it do?";
  fresh.install({"testing/fixtures/ombrel-reply.json", "", 0});
  auto signals = fresh.run(OmbrelAdapter());
  EXPECT_EQ(signals, (std::vector<AgentSignal>{
                         sig::Session{"omb_7f3e2a1c9b"},
                         sig::Finished{finished(TurnStatusSucceeded{}, "Renamed the flag and updated the docs.")}}));
  EXPECT_EQ(fresh.tool->arguments(), (Args{"--dir", fresh.request.workspace, "--output-format", "json",
                                           "--reasoning-effort", "high", "--", "-rf: what does it do?"}));
  EXPECT_TRUE(fresh.tool->environmentHas("OMBREL_NO_UPDATE_NOTICE=1"));

  World followUp;
  followUp.request.sessionRef = "omb_7f3e2a1c9b";
  followUp.install({"testing/fixtures/ombrel-lines.jsonl", "", 0});
  signals = followUp.run(OmbrelAdapter());
  EXPECT_EQ(signals, (std::vector<AgentSignal>{
                         sig::Session{"omb_7f3e2a1c9b"}, sig::Session{"omb_7f3e2a1c9b"}, sig::Session{"omb_7f3e2a1c9b"},
                         sig::Finished{finished(TurnStatusSucceeded{}, "Answered the follow-up.")}}));
  EXPECT_EQ(followUp.tool->arguments(),
            (Args{"send", "omb_7f3e2a1c9b", "--output-format", "json", "--", "Fix the failing test."}));

  World failing;
  failing.install({"", "connecting\nError: quota exceeded for this month\n", 4});
  signals = failing.run(OmbrelAdapter());
  Finish quota = finished(TurnStatusFailed{"Error: quota exceeded for this month"}, "");
  EXPECT_EQ(signals, (std::vector<AgentSignal>{sig::Finished{quota}}));
}

}  // namespace
}  // namespace kelvo
