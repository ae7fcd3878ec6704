#include "agents/plain_text_parser.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;

const ModelID kModel("gpt-5.4");

Finish finish(PlainTextParser& p, const std::vector<std::string>& lines, int32_t exitCode,
              const std::string& stderrTail = {}) {
  for (const auto& line : lines) EXPECT_TRUE(p.consume(line).empty()) << "nothing while the tool runs";
  auto signals = p.end(exitCode, stderrTail);
  EXPECT_EQ(signals.size(), 1u);
  const auto* f = signals.empty() ? nullptr : std::get_if<sig::Finished>(&signals.front());
  return f != nullptr ? f->_0 : Finish{};
}

TEST(PlainTextParser, TheFinishHoldsTheOutputAndTheExit) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int32_t exitCode;
    std::string stderrTail;
    std::string text;
    TurnStatus status;
  };
  const std::string secret = "sk-ant-api03-" + std::string(40, 'a');
  const Case cases[] = {
      {"a plain answer", {"Hello.", "Second line."}, 0, "Changes    +0 -0\n", "Hello.\nSecond line.",
       TurnStatusSucceeded{}},
      {"no output", {}, 0, "", "", TurnStatusSucceeded{}},
      {"an invalid byte", {"bad \xff byte"}, 0, "", "bad \uFFFD byte", TurnStatusSucceeded{}},
      {"a silent failure", {}, 2, "", "", TurnStatusFailed{"The agent quit with code 2 and gave no reason."}},
      {"only the summary on standard error", {}, 1, "\nChanges    +0 -0\nDuration   6s\n\n", "",
       TurnStatusFailed{"The agent quit with code 1 and gave no reason."}},
      {"the last line otherwise", {"partial"}, 1, "first\nsecond\n\n", "partial", TurnStatusFailed{"second"}},
      {"an error line before the hints", {}, 1,
       "Error: No authentication information found.\n\nTo authenticate:\n  - run login\n", "",
       TurnStatusFailed{"Error: No authentication information found."}},
      {"a headline before its indented hints", {}, 1,
       "\nAuthentication failed (HTTP 401).\n  Check your key.\n\n\nChanges    +0 -0\nResume     copilot --resume=x\n",
       "", TurnStatusFailed{"Authentication failed (HTTP 401)."}},
      {"only indented lines", {}, 1, "  at main.js:1\n  at node:2\n", "", TurnStatusFailed{"at node:2"}},
      {"a secret is redacted", {}, 1, "error: bad key " + secret + "\n", "",
       TurnStatusFailed{UntrustedText("error: bad key " + secret).shortened(160)}},
      {"a long reason is cut", {}, 1, std::string(300, 'e') + "\n", "",
       TurnStatusFailed{UntrustedText(std::string(300, 'e')).shortened(160)}},
      {"a plan's rate limit caps it", {}, 1, "Last error: 429 Rate limit reached\n", "",
       TurnStatusCapped{PlanID::copilot(), std::nullopt}},
  };
  for (const auto& c : cases) {
    PlainTextParser p(kModel, PlanID::copilot());
    Finish f = finish(p, c.lines, c.exitCode, c.stderrTail);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.text, c.text) << c.name;
    EXPECT_EQ(f.model, kModel) << c.name;
    EXPECT_EQ(f.usage, TokenUsage::zero) << c.name;
    EXPECT_EQ(f.durationMs, std::nullopt) << c.name;
    EXPECT_EQ(f.reportedCostUSD, std::nullopt) << c.name;
    EXPECT_EQ(f.permissionDenials, 0) << c.name;
  }
}

TEST(PlainTextParser, WithoutAPlanARateLimitIsAFailure) {
  PlainTextParser p(kModel);
  EXPECT_EQ(finish(p, {}, 1, "usage limit reached\n").status, TurnStatus(TurnStatusFailed{"usage limit reached"}));
}

TEST(PlainTextParser, KeepsTheLast400Lines) {
  PlainTextParser p(kModel);
  std::vector<std::string> lines;
  std::string expected;
  for (int i = 1; i <= 401; ++i) {
    lines.push_back("line " + std::to_string(i));
    if (i >= 2) expected += (i > 2 ? "\n" : "") + lines.back();
  }
  EXPECT_EQ(finish(p, lines, 0).text, expected);
}

TEST(PlainTextParser, EveryEndReportsAFinish) {
  PlainTextParser p(kModel);
  EXPECT_EQ(p.end(0, "").size(), 1u);
  EXPECT_EQ(p.end(1, "").size(), 1u);
}

// What the real tool printed (recorded by the realtool tests).
TEST(PlainTextParser, RecordedRuns) {
  struct Case {
    std::string name;
    int32_t exitCode;
    TurnStatus status;
    std::string firstLine;
  };
  const Case cases[] = {
      {"hello", 0, TurnStatusSucceeded{}, "Hello. You said: Say hello."},
      {"not-signed-in", 1, TurnStatusFailed{"Error: No authentication information found."}, ""},
      {"error401", 1, TurnStatusFailed{"Authentication failed with provider at http://127.0.0.1:8123/v1 (HTTP 401)."},
       "● Request failed due to a transient API error. Retrying..."},
      {"error429", 1, TurnStatusCapped{PlanID::copilot(), std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    const std::string base = testing::sourcePath("testing/fixtures/copilot-turn-" + c.name);
    ASSERT_TRUE(std::filesystem::exists(base + ".stderr.txt")) << base;
    PlainTextParser p(kModel, PlanID::copilot());
    std::vector<std::string> lines;
    const std::string out = testing::readFile(base + ".txt");
    for (auto line : text::lines(out)) lines.emplace_back(line);
    Finish f = finish(p, lines, c.exitCode, testing::readFile(base + ".stderr.txt"));
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.text.substr(0, f.text.find('\n')), c.firstLine) << c.name;
  }
}

}  // namespace
}  // namespace kelvo
