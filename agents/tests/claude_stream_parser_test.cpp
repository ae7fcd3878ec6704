#include "agents/claude_stream_parser.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Signals = std::vector<AgentSignal>;

constexpr double kNow = 1'700'000'000.0;
const ModelID kRequested("claude-requested-1");

ClaudeStreamParser parser() {
  return ClaudeStreamParser(kRequested, [] { return kNow; });
}

Signals feed(ClaudeStreamParser& p, const std::vector<std::string>& lines) {
  Signals out;
  for (const auto& line : lines) {
    auto signals = p.consume(line);
    out.insert(out.end(), signals.begin(), signals.end());
  }
  return out;
}

std::optional<Finish> lastFinish(const Signals& signals) {
  std::optional<Finish> found;
  for (const auto& s : signals)
    if (const auto* f = std::get_if<sig::Finished>(&s)) found = f->_0;
  return found;
}

std::string toolUse(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"type":"assistant","message":{"model":"m","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + "}]}}";
}

std::string toolError(const std::string& id, const std::string& content, const std::string& isError = "true") {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","is_error":)" + isError + R"(,"content":)" + content + "}]}}";
}

PlanUsage usage(std::vector<UsageWindow> windows, Overage overage, bool limited) {
  return PlanUsage{PlanID::claude(), std::move(windows), overage, limited, kNow};
}

TEST(ClaudeStreamParser, LinesBecomeSignals) {
  const std::string longCommand(300, 'c');
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Signals expected;
  };
  const Case cases[] = {
      {"init gives the session", {R"({"type":"system","subtype":"init","session_id":"s-1"})"}, {sig::Session{"s-1"}}},
      {"other system lines give nothing",
       {R"({"type":"system","subtype":"permission_denied","session_id":"s-1"})",
        R"({"type":"system","subtype":"init","session_id":7})"},
       {}},
      {"lines that are not events give nothing",
       {"not json", "[1,2]", R"({"subtype":"init"})", R"({"type":3})", R"({"type":"stream_event"})", "{"},
       {}},
      {"text, then an edit's activity and path",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"On it."},)"
        R"({"type":"tool_use","id":"t1","name":"Edit","input":{"file_path":"/w/a/b.txt"}}]}})"},
       {sig::Text{"On it."}, sig::Activity{"Editing b.txt"}, sig::FileChanged{"/w/a/b.txt"}}},
      {"a notebook path counts for Write; Bash changes no file",
       {toolUse("t1", "Write", R"({"notebook_path":"/w/n.ipynb"})"), toolUse("t2", "Bash", R"({"command":"ls"})")},
       {sig::Activity{"Editing n.ipynb"}, sig::FileChanged{"/w/n.ipynb"}, sig::Activity{"Running ls"}}},
      {"a non-string path changes nothing",
       {toolUse("t1", "Edit", R"({"file_path":["x"]})")},
       {sig::Activity{"Editing files"}}},
      {"empty text, untyped and unknown blocks give nothing",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":""},{"text":"x"},{"type":"thinking"}]}})"},
       {}},
      {"content that is not a list of objects gives nothing",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},"b"]}})",
        R"({"type":"assistant","message":"hi"})"},
       {}},
      {"a refusal names the recorded call",
       {toolUse("t1", "Bash", R"({"command":"rm -rf build","description":"x"})"),
        toolError("t1", R"("Claude requested permissions to use Bash, but you haven't granted it yet.")")},
       {sig::Activity{"Running rm -rf build"}, sig::Denied{"Bash: rm -rf build"}}},
      {"a refusal of an unknown call",
       {toolError("nope", R"([{"type":"text","text":"Permission DENIED"},{"type":"image"}])")},
       {sig::Denied{"unknown tool"}}},
      {"the label keeps the first present argument, a non-string as empty",
       {toolUse("t1", "Grep", R"({"pattern":5,"url":"u"})"), toolError("t1", R"("permission denied")")},
       {sig::Activity{"Searching"}, sig::Denied{"Grep: "}}},
      {"a label holds 200 characters of the argument",
       {toolUse("t1", "Bash", "{\"command\":\"" + longCommand + "\"}"), toolError("t1", R"("permission denied")")},
       {sig::Activity{"Running " + std::string(39, 'c') + "…"}, sig::Denied{"Bash: " + std::string(200, 'c')}}},
      {"other errors and successes are not refusals",
       {toolUse("t1", "Bash", R"({"command":"ls"})"), toolError("t1", R"("haven't granted")", "false"),
        toolError("t1", R"("exit code 1")"), toolError("t1", R"("HAVEN'T GRANTED")")},
       {sig::Activity{"Running ls"}}},
      {"rate limit windows in key order",
       {R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","overageStatus":"allowed_warning",)"
        R"("unifiedWindows":{"seven_day":{"utilization":0.5,"resetsAt":1700100000},"five_hour":{"utilization":"1"}}}})"},
       {sig::PlanUsage{usage({{"five_hour", 1.0, std::nullopt}, {"seven_day", 0.5, 1700100000.0}}, Overage::allowed,
                             true)}}},
      {"overage in use whatever its status says; windows that are not objects are none",
       {R"({"type":"rate_limit_event","rate_limit_info":{"isUsingOverage":true,"overageStatus":"rejected",)"
        R"("status":"allowed","unifiedWindows":{"a":{"utilization":1},"b":2}}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"overageStatus":"rejected"}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"overageStatus":"other"}})",
        R"({"type":"rate_limit_event","rate_limit_info":[]})"},
       {sig::PlanUsage{usage({}, Overage::inUse, false)}, sig::PlanUsage{usage({}, Overage::rejected, false)},
        sig::PlanUsage{usage({}, Overage::unknown, false)}}},
      {"a lone surrogate half does not lose the line",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"cut \ud83d \\ud800"}]}})"},
       {sig::Text{"cut \uFFFD \\ud800"}}},
      {"an invalid byte does not lose the line",
       {"{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"bad \xff byte\"}]}}"},
       {sig::Text{"bad \uFFFD byte"}}},
      {"a whole surrogate pair stays",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok \ud83d\ude00 \\ud83d"}]}})"},
       {sig::Text{"ok \U0001F600 \\ud83d"}}},
  };
  for (const auto& c : cases) {
    auto p = parser();
    EXPECT_EQ(feed(p, c.lines), c.expected) << c.name;
  }
}

std::string assistantOf(const std::string& model, const std::string& parent = "null") {
  return R"({"type":"assistant","parent_tool_use_id":)" + parent + R"(,"message":{"model":")" + model +
         R"(","content":[{"type":"text","text":"from )" + model + R"("}]}})";
}

TEST(ClaudeStreamParser, TheFinishNamesTheMainAgentsModel) {
  const std::string modelUsage =
      R"({"type":"result","subtype":"success","modelUsage":{"small":{"outputTokens":5},"big":{"outputTokens":"90"},)"
      R"("tie":{"outputTokens":90}}})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    ModelID expected;
  };
  const Case cases[] = {
      {"the main agent's latest model", {assistantOf("first"), assistantOf("second"), modelUsage}, ModelID("second")},
      {"subagents and synthetic messages do not count",
       {assistantOf("main"), assistantOf("sub", R"("toolu_1")"), assistantOf("<synthetic>"), modelUsage},
       ModelID("main")},
      {"else the model with the most output, the first on ties", {modelUsage}, ModelID("big")},
      {"else the requested one",
       {R"({"type":"result","subtype":"success","modelUsage":{"a":{"outputTokens":1},"b":[]}})"},
       kRequested},
  };
  for (const auto& c : cases) {
    auto p = parser();
    auto f = lastFinish(feed(p, c.lines));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->model, c.expected) << c.name;
  }
}

TEST(ClaudeStreamParser, TheResultGivesStatusTextAndCounts) {
  const std::string window5h =
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","unifiedWindows":{)"
      R"("five_hour":{"utilization":0.97,"resetsAt":1700003600},"seven_day":{"utilization":0.4,"resetsAt":1700500000}}}})";
  const std::string rejected = R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})";
  const std::string secret = "sk-ant-api03-" + std::string(40, 'k');
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string result;
    TurnStatus status;
    std::string text;
  };
  const Case cases[] = {
      {"success even when the text speaks of a rate limit", {},
       R"({"type":"result","subtype":"success","is_error":false,"result":"Added rate limit handling."})",
       TurnStatusSucceeded{}, "Added rate limit handling."},
      {"a usage limit in any case caps until the busiest window resets", {window5h},
       R"({"type":"result","subtype":"error_during_execution","result":"You've hit your USAGE LIMIT"})",
       TurnStatusCapped{PlanID::claude(), 1700003600.0}, "You've hit your USAGE LIMIT"},
      {"HTTP 429 caps without a reset time", {},
       R"({"type":"result","subtype":"success","is_error":true,"api_error_status":429,"result":"API Error"})",
       TurnStatusCapped{PlanID::claude(), std::nullopt}, "API Error"},
      {"a limited snapshot caps", {rejected},
       R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 500"})",
       TurnStatusCapped{PlanID::claude(), std::nullopt}, "API Error: 500"},
      {"an empty text fails with the subtype", {},
       R"({"type":"result","subtype":"error_max_turns","is_error":true,"result":""})",
       TurnStatusFailed{"error_max_turns"}, ""},
      {"without a result text the latest text stands", {assistantOf("m")},
       R"({"type":"result","subtype":"error_during_execution"})", TurnStatusFailed{"from m"}, "from m"},
      {"a failure reason is redacted and cut", {},
       R"({"type":"result","subtype":"success","is_error":true,"result":"key )" + secret + " " +
           std::string(200, 'x') + R"("})",
       TurnStatusFailed{"key [redacted] " + std::string(144, 'x') + "…"}, "key " + secret + " " + std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    auto p = parser();
    feed(p, c.before);
    auto f = lastFinish(p.consume(c.result));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->status, c.status) << c.name;
    EXPECT_EQ(f->text, c.text) << c.name;
  }
}

TEST(ClaudeStreamParser, CountsAreReadLeniently) {
  auto p = parser();
  auto f = lastFinish(p.consume(
      R"({"type":"result","subtype":"success","usage":{"input_tokens":"12","output_tokens":7.9,)"
      R"("cache_read_input_tokens":3,"cache_creation_input_tokens":null},"permission_denials":[{},{}],)"
      R"("duration_ms":1500,"total_cost_usd":"0.25"})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->usage, (TokenUsage{12, 7, 3, 0}));
  EXPECT_EQ(f->permissionDenials, 2);
  EXPECT_EQ(f->durationMs, 1500);
  EXPECT_EQ(f->reportedCostUSD, 0.25);

  auto bare = parser();
  f = lastFinish(bare.consume(R"({"type":"result","subtype":"success","permission_denials":{}})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->durationMs, 0);  // present, not left to the runner
  EXPECT_EQ(f->reportedCostUSD, std::nullopt);
  EXPECT_EQ(f->permissionDenials, 0);
  EXPECT_EQ(f->usage, TokenUsage::zero);
}

TEST(ClaudeStreamParser, EndReportsOnlyWhatNoResultDid) {
  struct Case {
    const char* name;
    bool sawResult;
    int exitCode;
    std::string tail;
    Signals expected;
  };
  Finish quit;
  quit.status = TurnStatusFailed{"The agent quit with code 1 and gave no reason."};
  quit.text = "from main";
  quit.model = kRequested;
  Finish lastLine = quit;
  lastLine.status = TurnStatusFailed{"Error: second"};
  const Case cases[] = {
      {"after a result", true, 1, "boom", {}},
      {"no tail", false, 1, "", {sig::Finished{quit}}},
      {"the last line that is not empty", false, 143, "Error: first\nError: second\n\n", {sig::Finished{lastLine}}},
  };
  for (const auto& c : cases) {
    auto p = parser();
    feed(p, {assistantOf("main")});
    if (c.sawResult) p.consume(R"({"type":"result","subtype":"success"})");
    EXPECT_EQ(p.end(c.exitCode, c.tail), c.expected) << c.name;
  }
}

TEST(ClaudeStreamParser, ASecondResultGivesASecondFinish) {
  auto p = parser();
  const std::string result = R"({"type":"result","subtype":"success","result":"done"})";
  EXPECT_TRUE(lastFinish(p.consume(result)));
  EXPECT_TRUE(lastFinish(p.consume(result)));  // the runner keeps only the first
  EXPECT_EQ(p.end(0, ""), Signals{});
}

}  // namespace
}  // namespace kelvo
