#include "agents/plain_text_parser.h"

#include <algorithm>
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

// The finish of a run that printed `lines`; the end reports at most the
// session before it.
Finish finish(PlainTextParser& p, const std::vector<std::string>& lines, int32_t exitCode,
              const std::string& stderrTail = {}) {
  for (const auto& line : lines) EXPECT_TRUE(p.consume(line).empty()) << "nothing while the tool runs";
  auto signals = p.end(exitCode, stderrTail);
  EXPECT_TRUE(signals.size() == 1u || (signals.size() == 2u && std::holds_alternative<sig::Session>(signals[0])));
  const auto* f = signals.empty() ? nullptr : std::get_if<sig::Finished>(&signals.back());
  return f != nullptr ? f->_0 : Finish{};
}

// Copilot's closing summary on standard error.
std::string summary(const std::string& tokens, const std::string& session) {
  return "\n\nChanges    +0 -0\nDuration   4s\n" + (tokens.empty() ? "" : "Tokens     " + tokens + "\n") +
         (session.empty() ? "" : "Resume     copilot --resume=" + session + "\n");
}

std::string usageRecord(int input, int output, int cached) {
  return R"({"type":"session.usage_record","data":{"usage":{"model":"gpt-5.4","inputTokens":)" +
         std::to_string(input) + R"(,"outputTokens":)" + std::to_string(output) + R"(,"cacheReadTokens":)" +
         std::to_string(cached) + R"(,"cacheWriteTokens":0,"cost":0.0}},"id":"u"})" + "\n";
}

// What Copilot prints when a signal ends it mid-answer; its npm launcher
// then exits with 128 and the signal's number.
const std::string kExiting =
    "\nExiting\u2026\n\n\nChanges    +0 -0\nDuration   7s\nResume     copilot "
    "--resume=1a9d6402-4de3-4d8b-bccb-45a81821e19f\n";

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

// Copilot's "Exiting…" is no reason: the run was stopped, and the exit
// status says by which signal when its launcher died of it.
TEST(PlainTextParser, ARunASignalEndedSaysItWasStopped) {
  const struct {
    const char* name;
    int32_t exitCode;
    std::string stderrTail;
    std::string reason;
  } cases[] = {
      {"by SIGTERM", 143, kExiting, "Copilot was stopped by SIGTERM before it finished."},
      {"by SIGINT", 130, kExiting, "Copilot was stopped by SIGINT before it finished."},
      {"by SIGHUP", 129, kExiting, "Copilot was stopped by SIGHUP before it finished."},
      {"by SIGTERM, nothing printed", 143, "", "Copilot was stopped by SIGTERM before it finished."},
      {"its own exit after a signal", 1, kExiting, "Copilot was stopped before it finished."},
      {"killed", 137, "", "The agent quit with code 137 and gave no reason."},
  };
  for (const auto& c : cases) {
    PlainTextParser p(kModel, PlanID::copilot());
    EXPECT_EQ(finish(p, {"Hello, this"}, c.exitCode, c.stderrTail).status, TurnStatus(TurnStatusFailed{c.reason}))
        << c.name;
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

TEST(PlainTextParser, TheSummaryNamesTheSession) {
  struct Case {
    const char* name;
    std::string stderrTail;
    std::optional<std::string> session;
  };
  const std::string id = "2d4a84e6-3f24-4e46-af8e-47c0480af782";
  const Case cases[] = {
      {"the resume row", summary("\u2191 12 \u2022 \u2193 7", id), id},
      {"after a failure", "\nAuthentication failed (HTTP 401).\n" + summary("", id), id},
      {"no summary", "Error: No authentication information found.\n", std::nullopt},
      {"an unsafe reference", summary("", "-rf"), std::nullopt},
      {"the words elsewhere", "try copilot --resume=abc later\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlainTextParser::session(c.stderrTail), c.session) << c.name;
    PlainTextParser p(kModel);
    auto signals = p.end(0, c.stderrTail);
    const std::vector<AgentSignal> sessions(signals.begin(), signals.end() - 1);
    EXPECT_EQ(sessions, c.session ? std::vector<AgentSignal>{sig::Session{*c.session}} : std::vector<AgentSignal>{})
        << c.name;
  }
}

TEST(PlainTextParser, TheSummaryTokensAsNearAsTheyAreShown) {
  struct Case {
    std::string row;
    std::optional<TokenUsage> usage;
  };
  const Case cases[] = {
      {"\u2191 12 \u2022 \u2193 7", TokenUsage{12, 7, 0, 0}},
      {"\u2191 1.2m (1.0m cached) \u2022 \u2193 54.3k", TokenUsage{200000, 54300, 1000000, 0}},
      {"\u2191 3.6k (600 cached) \u2022 \u2193 210", TokenUsage{3000, 210, 600, 0}},
      {"\u2191 0 \u2022 \u2193 0", TokenUsage::zero},
      {"\u2191 many \u2022 \u2193 7", std::nullopt},
      {"\u2193 7 \u2022 \u2191 12", std::nullopt},
      {"12 in, 7 out", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainTextParser::summaryTokens(summary(c.row, "s-1")), c.usage) << c.row;
  EXPECT_EQ(PlainTextParser::summaryTokens("Tokens are nice\n"), std::nullopt);
}

// A turn's tokens come from the records its run added to the session's log;
// the summary row only serves a new session whose log cannot be read.
TEST(PlainTextParser, TheTurnsOwnTokens) {
  testing::TempDir home;
  const std::filesystem::path sessions = home / "session-state";
  const std::string earlier = usageRecord(1200, 70, 200) + R"({"type":"session.shutdown","data":{}})" + "\n";
  const std::string now = R"({"type":"session.resume","data":{}})" "\n" + usageRecord(5000, 10, 0) +
                          R"({"type":"tool.execution_complete","data":{"usageRecord":"session.usage_record"}})" "\n" +
                          usageRecord(6000, 20, 1000) + "not json \"session.usage_record\"\n";
  home.write("session-state/old/events.jsonl", earlier);
  home.write("session-state/new/events.jsonl", earlier + now);
  const std::string cumulative = "\u2191 12.2k (1.2k cached) \u2022 \u2193 100";
  const TokenUsage thisRun{10000, 30, 1000, 0};

  struct Case {
    const char* name;
    std::optional<std::string> resumed;
    std::optional<PlainTextParser::SessionLog> log;  // made before the run wrote `now`
    std::string stderrTail;
    TokenUsage usage;
  };
  const auto resumedLog = [&] {
    home.write("session-state/s-1/events.jsonl", earlier);
    auto log = PlainTextParser::SessionLog::before(sessions, "s-1");
    home.write("session-state/s-1/events.jsonl", earlier + now);
    return log;
  };
  const Case cases[] = {
      {"a resumed session counts only this run's records", "s-1", resumedLog(), summary(cumulative, "s-1"), thisRun},
      {"a resumed session stopped before its summary", "s-1", resumedLog(), "", thisRun},
      {"a new session counts its whole log", std::nullopt, PlainTextParser::SessionLog::before(sessions, std::nullopt),
       summary(cumulative, "new"), TokenUsage{11000, 100, 1200, 0}},
      {"a new session without a log reads the summary", std::nullopt, std::nullopt,
       summary("\u2191 12 \u2022 \u2193 7", "s-2"), TokenUsage{12, 7, 0, 0}},
      {"a new session whose log is missing reads the summary", std::nullopt,
       PlainTextParser::SessionLog::before(sessions, std::nullopt), summary("\u2191 12 \u2022 \u2193 7", "gone"),
       TokenUsage{12, 7, 0, 0}},
      {"a resumed session whose log was unreadable never takes the cumulative row", "gone",
       PlainTextParser::SessionLog::before(sessions, "gone"), summary(cumulative, "gone"), TokenUsage::zero},
      {"a resumed session without a log never takes it either", "s-1", std::nullopt, summary(cumulative, "s-1"),
       TokenUsage::zero},
  };
  for (const auto& c : cases) {
    PlainTextParser p(kModel, PlanID::copilot(), c.resumed, c.log);
    EXPECT_EQ(finish(p, {"Done."}, 0, c.stderrTail).usage, c.usage) << c.name;
  }
}

// What Copilot printed for refused calls: a "✗" headline, the command, and
// the refusal; a call that ran ("●") or failed on its own is no denial.
TEST(PlainTextParser, RefusedCallsAreDenials) {
  const std::vector<std::string> lines = {
      "\u2717 Read hostname (shell)",
      "  \u2502 cat /etc/hostname",
      "  \u2514 Permission denied because no interactive user response was available. Retry in an interactive",
      "    session so the user can approve it, or try an alternative that does not require this permission.",
      "  Approval check",
      "    \u2514 \u2717 Denied, no one to approve",
      "\u2717 Remove keep (shell)",
      "  \u2502 rm keep.txt",
      "  \u2514 Permission to run this tool was denied due to the following rules: `shell(rm)`",
      "\u25cf Say fine (shell)",
      "  \u2502 echo fine",
      "  \u2514 fine",
      "\u2717 Build (shell)",
      "  \u2502 make",
      "  \u2514 make: *** No rule. Permission to run this tool was denied",
      "    \u2717 Denied, no one to approve, said the tool's output",
      "\u2717 Odd call",
      "  \u2514 Permission to run this tool was denied",
      "Could not.",
      "  \u2514 \u2717 Denied, no one to approve",
  };
  PlainTextParser p(kModel);
  std::vector<AgentSignal> signals;
  for (const auto& line : lines)
    for (auto& s : p.consume(line)) signals.push_back(std::move(s));
  EXPECT_EQ(signals, (std::vector<AgentSignal>{sig::Denied{"shell: cat /etc/hostname"}, sig::Denied{"shell: rm keep.txt"},
                                               sig::Denied{"tool: Odd call"}}));
  Finish f = finish(p, {}, 0);
  EXPECT_EQ(f.permissionDenials, 3);
  EXPECT_EQ(f.text.substr(0, f.text.find('\n')), lines.front()) << "the output stays the text";
}

// What the real tool printed (recorded by the realtool tests).
TEST(PlainTextParser, RecordedRuns) {
  struct Case {
    std::string name;
    int32_t exitCode;
    TurnStatus status;
    std::string firstLine;
    int64_t denials = 0;
    std::vector<std::string> files = {};
    bool filesKnown = true;
  };
  const std::string updated = "Updated README.md to describe add.";
  const Case cases[] = {
      {"hello", 0, TurnStatusSucceeded{}, "Hello. You said: Say hello."},
      {"edit", 0, TurnStatusSucceeded{}, "● Edit README.md +1 -1", 0, {"README.md"}},
      {"create", 0, TurnStatusSucceeded{}, "● Create add notes.md +2", 0, {"src/add notes.md"}},
      {"write-refused", 0, TurnStatusSucceeded{}, "✗ Create outside.md", 1},
      {"no-change", 0, TurnStatusSucceeded{}, updated},
      {"patch", 0, TurnStatusSucceeded{}, "● Edit", 0, {"README.md", "src/add.md"}},
      {"shell", 0, TurnStatusSucceeded{}, "● Describe add (shell)", 0, {}, false},
      {"not-signed-in", 1, TurnStatusFailed{"Error: No authentication information found."}, "", 0, {}, false},
      {"error401", 1, TurnStatusFailed{"Authentication failed with provider at http://127.0.0.1:8123/v1 (HTTP 401)."},
       "● Request failed due to a transient API error. Retrying..."},
      {"error429", 1, TurnStatusCapped{PlanID::copilot(), std::nullopt}, ""},
      {"denied", 0, TurnStatusSucceeded{}, "✗ Read hostname (shell)", 3, {}, false},
  };
  for (const auto& c : cases) {
    const std::string base = testing::sourcePath("testing/fixtures/copilot-turn-" + c.name);
    ASSERT_TRUE(std::filesystem::exists(base + ".stderr.txt")) << base;
    PlainTextParser p(kModel, PlanID::copilot());
    std::vector<AgentSignal> signals;
    const std::string out = testing::readFile(base + ".txt");
    for (auto line : text::lines(out))
      for (auto& s : p.consume(line)) signals.push_back(std::move(s));
    const std::string err = testing::readFile(base + ".stderr.txt");
    for (auto& s : p.end(c.exitCode, err)) signals.push_back(std::move(s));
    ASSERT_FALSE(signals.empty()) << c.name;
    const auto* f = std::get_if<sig::Finished>(&signals.back());
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->_0.status, c.status) << c.name;
    EXPECT_EQ(f->_0.text.substr(0, f->_0.text.find('\n')), c.firstLine) << c.name;
    EXPECT_EQ(f->_0.permissionDenials, c.denials) << c.name;
    const auto denied = std::count_if(signals.begin(), signals.end(),
                                      [](const auto& s) { return std::holds_alternative<sig::Denied>(s); });
    EXPECT_EQ(denied, c.denials) << c.name;
    std::vector<std::string> files;
    for (const auto& s : signals)
      if (const auto* changed = std::get_if<sig::FileChanged>(&s)) files.push_back(changed->_0);
    EXPECT_EQ(files, c.files) << c.name;
    EXPECT_EQ(f->_0.filesKnown, c.filesKnown) << c.name;
    // Every run that printed its summary names its session.
    const bool summarised = err.find("Resume     copilot --resume=") != std::string::npos;
    EXPECT_EQ(signals.size() >= 2 && std::holds_alternative<sig::Session>(signals[signals.size() - 2]), summarised)
        << c.name;
  }
}

// The third turn of a recorded session: its summary counts all three turns,
// its log (the lines that matter to usage) tells its own records apart.
TEST(PlainTextParser, RecordedResumedTurnCountsItsOwnTokens) {
  const std::string base = testing::sourcePath("testing/fixtures/copilot-turn-resume-3");
  const std::string err = testing::readFile(base + ".stderr.txt");
  const auto session = PlainTextParser::session(err);
  ASSERT_TRUE(session) << err;
  testing::TempDir home;
  const std::string log = testing::readFile(base + ".events.jsonl");
  home.write("session-state/" + *session + "/events.jsonl", log);
  const auto thisRun = log.rfind("{\"type\":\"session.resume\"");
  ASSERT_NE(thisRun, std::string::npos);

  PlainTextParser p(kModel, PlanID::copilot(), session,
                    PlainTextParser::SessionLog{home / "session-state", static_cast<uintmax_t>(thisRun)});
  std::vector<std::string> lines;
  const std::string out = testing::readFile(base + ".txt");
  for (auto line : text::lines(out)) lines.emplace_back(line);
  Finish f = finish(p, lines, 0, err);
  EXPECT_EQ(f.usage, (TokenUsage{11000, 30, 0, 0}));
  EXPECT_NE(PlainTextParser::summaryTokens(err), f.usage) << "the summary adds up the session";
}

}  // namespace
}  // namespace kelvo
