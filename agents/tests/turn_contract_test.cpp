#include "agents/turn_contract.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(LaunchSpec, RedactedCommandCutsLongArgumentsAndHidesTheTask) {
  const std::string a57(57, 'a'), a60(60, 'b'), a61(61, 'c');
  const std::string wide = std::string(61, 'x').replace(0, 1, "é");  // 61 characters, 62 bytes
  struct Case {
    const char* name;
    LaunchSpec spec;
    std::string expected;
  };
  const Case cases[] = {
      {"a 61-character argument is cut", LaunchSpec{"/usr/local/bin/claude", {"-p", a61}},
       "claude -p " + std::string(57, 'c') + "…"},
      {"a 60-character argument stays whole", LaunchSpec{"/usr/local/bin/claude", {a60}}, "claude " + a60},
      {"characters, not bytes", LaunchSpec{"claude", {wide}}, "claude é" + std::string(56, 'x') + "…"},
      {"no arguments", LaunchSpec{"/bin/codex", {}}, "codex"},
      {"the task text never shows",
       LaunchSpec{"/bin/cursor-agent", {"-p", "Delete the staging database", "--model", "m"}, {}, "/", {}, {}, 1},
       "cursor-agent -p [prompt] --model m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.spec.redactedCommand(), c.expected) << c.name;
}

TEST(AdapterError, SentencesNameTheTool) {
  struct Case {
    AdapterError error;
    std::string sentence;
  };
  const Case cases[] = {
      {AdapterError::notInstalled(Harness::claudeCode), "Claude Code is not installed"},
      {AdapterError::notInstalled(Harness::opencode), "opencode is not installed"},
      {AdapterError::notInstalled(Harness::copilot), "Copilot is not installed"},
      {AdapterError::unsupported("Grok cannot run in privacy mode."), "Grok cannot run in privacy mode."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.sentence(), c.sentence);
  EXPECT_EQ(AdapterError::notInstalled(Harness::codex).which(),
            AdapterError::Case(AdapterError::NotInstalled{Harness::codex}));
}

}  // namespace
}  // namespace kelvo
