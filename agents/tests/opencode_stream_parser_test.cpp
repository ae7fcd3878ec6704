#include "agents/opencode_stream_parser.h"

#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Signals = std::vector<AgentSignal>;

const ModelID kModel("gpt-6");

Signals feed(OpencodeStreamParser& p, const std::vector<std::string>& lines) {
  Signals out;
  for (const auto& line : lines) {
    auto signals = p.consume(line);
    out.insert(out.end(), signals.begin(), signals.end());
  }
  return out;
}

Finish finishOf(const Signals& signals) {
  EXPECT_EQ(signals.size(), 1u);
  const auto* f = signals.empty() ? nullptr : std::get_if<sig::Finished>(&signals.front());
  return f != nullptr ? f->_0 : Finish{};
}

std::string toolUse(const std::string& tool, const std::string& input, const std::string& status = "completed",
                    const std::string& extra = "") {
  return R"({"type":"tool_use","part":{"type":"tool","tool":")" + tool + R"(","state":{"status":")" + status +
         R"(","input":)" + input + extra + "}}}";
}

std::string stepFinish(const std::string& tokens, const std::string& cost) {
  return R"({"type":"step_finish","part":{"type":"step-finish","tokens":)" + tokens + R"(,"cost":)" + cost + "}}";
}

TEST(OpencodeStreamParser, LinesBecomeSignals) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Signals expected;
  };
  const Case cases[] = {
      {"the session once, before the line's own signals",
       {R"({"type":"text","sessionID":"ses_1","part":{"text":"Hi."}})",
        R"({"type":"text","sessionID":"ses_2","part":{"text":"Again."}})"},
       {sig::Session{"ses_1"}, sig::Text{"Hi."}, sig::Text{"Again."}}},
      {"a session on a line of unknown type", {R"({"sessionID":"ses_1"})", R"({"type":"step_start","sessionID":"x"})"},
       {sig::Session{"ses_1"}}},
      {"a session that is not text waits for one", {R"({"sessionID":7})", R"({"sessionID":"ses_9"})"},
       {sig::Session{"ses_9"}}},
      {"lines that are not events", {"not json", "[1]", "{", R"({"type":5,"part":{"text":"x"}})"}, {}},
      {"a text part without text", {R"({"type":"text","part":{"text":3}})", R"({"type":"text","part":"x"})"}, {}},
      {"write: filePath wins over path",
       {toolUse("write", R"({"filePath":"/w/a.txt","path":"/w/b.txt"})")},
       {sig::Activity{"Editing a.txt"}, sig::FileChanged{"/w/a.txt"}}},
      {"edit: path when there is no filePath", {toolUse("edit", R"({"path":"/w/b.txt"})")},
       {sig::Activity{"Editing b.txt"}, sig::FileChanged{"/w/b.txt"}}},
      {"a filePath that is not text changes nothing", {toolUse("edit", R"({"filePath":1,"path":"/w/b.txt"})")},
       {sig::Activity{"Editing files"}}},
      {"read changes nothing", {toolUse("read", R"({"filePath":"/w/a.txt"})")}, {sig::Activity{"Reading a.txt"}}},
      {"a failed edit changed nothing", {toolUse("edit", R"({"filePath":"/w/a.txt"})", "error")},
       {sig::Activity{"Editing a.txt"}}},
      {"a call the user rejected in ask mode is a denial",
       {toolUse("write", R"({"filePath":"/w/a.txt","content":"x"})", "error",
                R"(,"error":"The user rejected permission to use this specific tool call.")")},
       {sig::Activity{"Editing a.txt"}, sig::Denied{"write: /w/a.txt"}}},
      {"a call a permission rule stopped is a denial",
       {toolUse("bash", R"({"command":"ls -la"})", "error",
                R"(,"error":"The user has specified a rule which prevents you from using this specific tool call.")")},
       {sig::Activity{"Running ls -la"}, sig::Denied{"bash: ls -la"}}},
      {"a call that failed on its own is no denial",
       {toolUse("bash", R"({"command":"make"})", "error", R"(,"error":"exit status 2")"),
        toolUse("webfetch", "{}", "error", R"(,"error":7)")},
       {sig::Activity{"Running make"}, sig::Activity{"webfetch"}}},
      {"bash", {toolUse("bash", R"({"command":"make test"})")}, {sig::Activity{"Running make test"}}},
      {"a call without tool or input", {R"({"type":"tool_use","part":{"state":{"input":[1]}}})"},
       {sig::Activity{"tool"}}},
      {"a patch names its files in the metadata",
       {toolUse("apply_patch", R"({"patchText":"*** Begin Patch"})", "completed",
                R"(,"metadata":{"diff":"...","files":[{"filePath":"/w/a.txt"},{"relativePath":"b"},7,)"
                R"({"filePath":"/w/c.txt","type":"update"}]})")},
       {sig::Activity{"Editing files"}, sig::FileChanged{"/w/a.txt"}, sig::FileChanged{"/w/c.txt"}}},
      {"a failed patch changed nothing",
       {toolUse("apply_patch", "{}", "error", R"(,"metadata":{"files":[{"filePath":"/w/a.txt"}]})")},
       {sig::Activity{"Editing files"}}},
      {"steps and errors give no signal",
       {stepFinish(R"({"input":1})", "0.5"), R"({"type":"error","error":{"message":"boom"}})"}, {}},
  };
  for (const auto& c : cases) {
    OpencodeStreamParser p(kModel);
    EXPECT_EQ(feed(p, c.lines), c.expected) << c.name;
  }
}

TEST(OpencodeStreamParser, ErrorMessages) {
  struct Case {
    const char* error;
    std::string message;
  };
  const Case cases[] = {
      {R"({"message":"top","data":{"message":"inner"},"name":"APIError"})", "top"},
      {R"({"name":"APIError","data":{"message":"fake: incorrect API key","statusCode":401}})",
       "fake: incorrect API key"},
      {R"({"message":"","data":{"message":""},"name":"ProviderAuthError"})", "ProviderAuthError"},
      {R"({"data":"not an object","name":7})", "error"},
      {R"({})", "error"},
      {R"("a string")", "error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OpencodeStreamParser::errorMessage(json::Value::parse(c.error)), c.message) << c.error;
}

TEST(OpencodeStreamParser, TheFinish) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int32_t exitCode;
    std::string stderrTail;
    std::optional<PlanID> plan;
    TurnStatus status;
  };
  const std::string capError = R"({"type":"error","error":{"name":"APIError","data":{"message":"Rate limit exceeded"}}})";
  const Case cases[] = {
      {"a clean exit", {}, 0, "warning\n", std::nullopt, TurnStatusSucceeded{}},
      {"an error event fails even a clean exit", {R"({"type":"error","error":{}})"}, 0, "", std::nullopt,
       TurnStatusFailed{"error"}},
      {"the error event's message wins over standard error",
       {R"({"type":"error","error":{"name":"APIError","data":{"message":"fake: incorrect API key"}}})"}, 1,
       "something else\n", std::nullopt, TurnStatusFailed{"fake: incorrect API key"}},
      {"the last error event", {R"({"type":"error","error":{"message":"one"}})", R"({"type":"error","error":{"message":"two"}})"},
       1, "", std::nullopt, TurnStatusFailed{"two"}},
      {"the last line of standard error", {}, 1, "first\nlast\n\n", std::nullopt, TurnStatusFailed{"last"}},
      {"a silent failure", {}, 2, "", std::nullopt, TurnStatusFailed{"The agent quit with code 2 and gave no reason."}},
      {"a network failure keeps its words", {R"({"type":"error","error":{"name":"UnknownError","data":{"message":"Unable to connect. ECONNREFUSED"}}})"},
       1, "", std::nullopt, TurnStatusFailed{"Unable to connect. ECONNREFUSED"}},
      {"a Copilot plan's rate limit caps it", {capError}, 1, "", PlanID::copilot(),
       TurnStatusCapped{PlanID::copilot(), std::nullopt}},
      {"a rate limit on an API key is a failure", {capError}, 1, "", std::nullopt,
       TurnStatusFailed{"Rate limit exceeded"}},
      {"a long secret-bearing message",
       {R"({"type":"error","error":{"message":"key sk-ant-api03-)" + std::string(200, 'k') + R"( refused"}})"}, 1, "",
       std::nullopt,
       TurnStatusFailed{UntrustedText("key sk-ant-api03-" + std::string(200, 'k') + " refused").shortened(160)}},
  };
  for (const auto& c : cases) {
    OpencodeStreamParser p(kModel, c.plan);
    feed(p, c.lines);
    EXPECT_EQ(finishOf(p.end(c.exitCode, c.stderrTail)).status, c.status) << c.name;
  }
}

TEST(OpencodeStreamParser, UsageAndCostAddUpOverSteps) {
  OpencodeStreamParser p(kModel);
  feed(p, {R"({"type":"text","part":{"text":"first"}})",
           stepFinish(R"({"input":10,"output":5,"reasoning":1,"cache":{"read":3,"write":0}})", "0.01"),
           stepFinish(R"({"input":"20","output":5.9,"reasoning":0,"cache":{"read":0,"write":4}})", "\"0.02\""),
           stepFinish(R"("not tokens")", "null"), R"({"type":"text","part":{"text":"second"}})"});
  Finish f = finishOf(p.end(0, ""));
  EXPECT_EQ(f.usage, (TokenUsage{30, 11, 3, 4}));
  ASSERT_TRUE(f.reportedCostUSD.has_value());
  EXPECT_DOUBLE_EQ(*f.reportedCostUSD, 0.03);
  EXPECT_EQ(f.text, "second");
  EXPECT_EQ(f.model, kModel);
  EXPECT_EQ(f.durationMs, std::nullopt);
  EXPECT_EQ(f.permissionDenials, 0);
}

TEST(OpencodeStreamParser, RefusedCallsAreCountedInTheFinish) {
  OpencodeStreamParser p(kModel);
  const std::string rejected = R"(,"error":"The user rejected permission to use this specific tool call.")";
  feed(p, {toolUse("edit", R"({"filePath":"/w/a.txt"})", "error", rejected),
           toolUse("bash", R"({"command":"rm x"})", "error", rejected),
           toolUse("bash", R"({"command":"false"})", "error", R"(,"error":"exit 1")")});
  EXPECT_EQ(finishOf(p.end(0, "")).permissionDenials, 2);
}

TEST(OpencodeStreamParser, NoCostIsNoReportedCost) {
  OpencodeStreamParser p(kModel);
  feed(p, {stepFinish(R"({"input":1})", "0"), R"({"type":"step_finish","part":{}})"});
  EXPECT_EQ(finishOf(p.end(0, "")).reportedCostUSD, std::nullopt);
}

TEST(OpencodeStreamParser, HugeCountsStopAtTheLargest) {
  OpencodeStreamParser p(kModel);
  const std::string big = std::to_string(std::numeric_limits<int64_t>::max());
  feed(p, {stepFinish(R"({"input":)" + big + "}", "1e308"), stepFinish(R"({"input":)" + big + "}", "1e308")});
  Finish f = finishOf(p.end(0, ""));
  EXPECT_EQ(f.usage.input, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(f.reportedCostUSD, std::nullopt) << "an infinite cost is none";
}

// What the real tool printed, recorded by the realtool tests.
TEST(OpencodeStreamParser, RecordedRuns) {
  struct Case {
    std::string file;
    std::vector<std::string> kinds;
    int32_t exitCode;
    TurnStatus status;
    std::vector<std::string> changed;
    int64_t denials = 0;
  };
  const std::vector<std::string> kPlain = {"session", "text", "finished"};
  const TurnStatus ok = TurnStatusSucceeded{};
  const TurnStatus badKey = TurnStatusFailed{"fake: incorrect API key"};
  const Case cases[] = {
      {"testing/fixtures/opencode-turn-hello.jsonl", kPlain, 0, ok, {}},
      {"testing/fixtures/opencode-turn-resume-2.jsonl", kPlain, 0, ok, {}},
      {"testing/fixtures/opencode-turn-dash.jsonl", kPlain, 0, ok, {}},
      {"testing/fixtures/opencode-turn-edit.jsonl",
       {"session", "activity", "activity", "fileChanged", "activity", "activity", "fileChanged", "text", "finished"},
       0, ok, {"/home/dev/proj/notes.txt", "/home/dev/proj/made.txt"}},
      {"testing/fixtures/opencode-turn-patch.jsonl", {"session", "activity", "fileChanged", "fileChanged", "text", "finished"},
       0, ok, {"/home/dev/proj/added.txt", "/home/dev/proj/notes.txt"}},
      {"testing/fixtures/opencode-turn-error401.jsonl", {"session", "finished"}, 1, badKey, {}},
      {"testing/fixtures/opencode-turn-quotes.jsonl", kPlain, 0, ok, {}},
      {"testing/fixtures/opencode-turn-ask.jsonl", {"session", "activity", "denied", "finished"}, 0, ok, {}, 1},
      {"testing/fixtures/opencode-turn-rule.jsonl", {"session", "activity", "denied", "text", "finished"}, 0, ok, {},
       1},
      {"testing/fixtures/opencode-hello.jsonl", kPlain, 0, ok, {}},
      {"testing/fixtures/opencode-tools.jsonl",
       {"session", "activity", "activity", "fileChanged", "text", "finished"}, 0, ok, {"hello.txt"}},
      {"testing/fixtures/opencode-error401.jsonl", {"session", "finished"}, 1, badKey, {}},
  };
  for (const auto& c : cases) {
    const std::string path = testing::sourcePath(c.file);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    OpencodeStreamParser p(kModel);
    Signals signals;
    const std::string out = testing::readFile(path);
    for (auto line : text::lines(out)) {
      auto some = p.consume(line);
      signals.insert(signals.end(), some.begin(), some.end());
    }
    auto last = p.end(c.exitCode, "");
    signals.insert(signals.end(), last.begin(), last.end());
    std::vector<std::string> kinds, changed;
    for (const auto& s : signals) {
      kinds.emplace_back(caseNames(Tag<AgentSignal>{})[s.index()]);
      if (const auto* f = std::get_if<sig::FileChanged>(&s)) changed.push_back(f->_0);
    }
    EXPECT_EQ(kinds, c.kinds) << c.file;
    EXPECT_EQ(changed, c.changed) << c.file;
    ASSERT_FALSE(signals.empty()) << c.file;
    const auto* f = std::get_if<sig::Finished>(&signals.back());
    ASSERT_NE(f, nullptr) << c.file;
    EXPECT_EQ(f->_0.status, c.status) << c.file;
    EXPECT_EQ(f->_0.permissionDenials, c.denials) << c.file;
    if (c.exitCode == 0) {
      EXPECT_GT(f->_0.usage.input, 0) << c.file;
    }
  }
}

}  // namespace
}  // namespace kelvo
