/*
 * Checks how a turn request and a launch environment become a Copilot launch or a refusal. The
 * tests start from a fixture that launches as it stands, adjust it where needed, and then ask a
 * new adapter for the result. Arguments are compared as whole lists, so an added, lost or
 * reordered option fails a test. The last test goes through the registry and expects the same
 * arguments as the direct route.
 */
#include "agents/copilot_adapter.h"

#include <gtest/gtest.h>

#include "agents/adapters.h"
#include "agents/tests/adapter_refusal.h"
#include "agents/launch_environment.h"
#include "agents/plain_text_parser.h"

namespace kelvo {
namespace {

using Args = std::vector<std::string>;

// Expected between the prompt and any --resume pair. A flag and its value are separate arguments,
// so shell(git push) stays one argument in spite of its space.
const Args kRules = {"--model", "gpt-5.4", "--allow-tool", "write", "--deny-tool", "shell(rm)", "--deny-tool",
                     "shell(git push)"};

struct World {
  LaunchEnvironment env;
  TurnRequest request;

  World() {
    env.base = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/dev"}};
    env.executables = {{Harness::copilot, "/opt/bin/copilot"}};
    // An effort and a key are filled in here, so the exact comparisons of arguments and
    // environment would fail if either were passed on.
    request = TurnRequest{AgentID("agent-1"),
                          TurnID("turn-1"),
                          "Fix the failing test.",
                          Candidate{Harness::copilot, ModelID("gpt-5.4"), Effort::max, BillingPlan{PlanID::copilot()}},
                          "/home/dev/work",
                          std::nullopt,
                          false,
                          std::nullopt,
                          "sk-not-for-copilot"};
  }
  LaunchSpec launch() const { return CopilotAdapter().launch(request, env); }
};

Args joined(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CopilotAdapter, CommandLine) {
  struct Case {
    const char* name;
    std::string prompt;
    std::optional<std::string> session;
    Args expected;
  };
  // The prompt is joined to its flag by an equals sign in a single argument. Given as an argument
  // of its own, a task such as "-x --model other" could be read as an option.
  const Case cases[] = {
      {"a new turn", "Fix it.", std::nullopt, joined({"--prompt=Fix it."}, kRules)},
      {"a continued session", "Fix it.", "3a6626ed-b357-4a09-b354-2d403ee150da",
       joined(joined({"--prompt=Fix it."}, kRules), {"--resume", "3a6626ed-b357-4a09-b354-2d403ee150da"})},
      {"a task that looks like an option stays the prompt", "-x --model other", std::nullopt,
       joined({"--prompt=-x --model other"}, kRules)},
      {"an empty task", "", std::nullopt, joined({"--prompt="}, kRules)},
  };
  for (const auto& c : cases) {
    World w;
    w.request.prompt = c.prompt;
    w.request.sessionRef = c.session;
    auto spec = w.launch();
    EXPECT_EQ(spec.arguments, c.expected) << c.name;
    EXPECT_EQ(spec.executable, "/opt/bin/copilot") << c.name;
    EXPECT_EQ(spec.environment, w.env.base) << c.name << ": no key, effort or billing";
    EXPECT_EQ(spec.directory, "/home/dev/work") << c.name;
    EXPECT_EQ(spec.input, std::nullopt) << c.name;
    EXPECT_TRUE(spec.scratchFiles.empty()) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test. The placeholder
    // stands where the prompt text would be.
    EXPECT_EQ(spec.redactedCommand().rfind("copilot [prompt] --model gpt-5.4", 0), 0u) << spec.redactedCommand();
  }
}

TEST(CopilotAdapter, Refusals) {
  struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    std::string sentence;
  };
  // The first case breaks two conditions at once and expects the privacy sentence, which fixes the
  // order: privacy is checked before the missing executable is reported.
  const Case cases[] = {
      {"privacy mode, even when the tool is missing",
       [](World& w) {
         w.request.privacy = true;
         w.env.executables.clear();
       },
       "Copilot is not verified for privacy mode."},
      {"no tool", [](World& w) { w.env.executables.clear(); }, "Copilot is not installed"},
      {"a session reference that would be an option", [](World& w) { w.request.sessionRef = "--help"; },
       "The session to continue has a reference that cannot be passed to the tool."},
      {"a session reference with a space", [](World& w) { w.request.sessionRef = "a b"; },
       "The session to continue has a reference that cannot be passed to the tool."},
  };
  for (const auto& c : cases) {
    World w;
    c.setUp(w);
    EXPECT_EQ(testing::refusal([&] { w.launch(); }), c.sentence) << c.name;
  }
}

TEST(CopilotAdapter, TheRegistryCarriesItAndItsParser) {
  World w;
  const HarnessAdapter& adapter = Adapters::adapter(Harness::copilot);
  EXPECT_EQ(adapter.harness(), Harness::copilot);
  EXPECT_EQ(adapter.launch(w.request, w.env).arguments, w.launch().arguments);
  auto parser = Adapters::parser(w.request, Paths{"/tmp/data", "/home/dev"});
  EXPECT_NE(dynamic_cast<PlainTextParser*>(parser.get()), nullptr);
}

}  // namespace
}  // namespace kelvo
