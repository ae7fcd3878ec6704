// The installed tools start offline and are the versions testing/realtools pins.
#include "testing/tests/realtool/real_tool_test.h"

namespace kelvo::testing {
namespace {

struct Tool {
  std::string command;
  std::string package;
};

void PrintTo(const Tool& t, std::ostream* os) { *os << t.command; }

class ToolVersionTest : public RealToolTest, public ::testing::WithParamInterface<Tool> {};

TEST_P(ToolVersionTest, VersionProbeNamesThePinnedVersion) {
  const auto& t = GetParam();
  auto pins = nlohmann::json::parse(readFile(sourcePath("testing/realtools/package.json")));
  auto pinned = pins["dependencies"][t.package].get<std::string>();
  auto r = run({sandbox().tool(t.command).string(), "--version"}, sandbox().baseEnv(), std::nullopt);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto firstLine = r.out.substr(0, r.out.find('\n'));
  EXPECT_NE(firstLine.find(pinned), std::string::npos) << firstLine;
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolVersionTest,
                         ::testing::Values(Tool{"claude", "@anthropic-ai/claude-code"},
                                           Tool{"codex", "@openai/codex"},
                                           Tool{"opencode", "opencode-ai"},
                                           Tool{"copilot", "@github/copilot"}),
                         [](const auto& info) { return info.param.command; });

}  // namespace
}  // namespace kelvo::testing
