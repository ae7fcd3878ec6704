#include "agents/claude_stream_parser.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

std::string toolDone(const std::string& id) {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":"ok"}]}})";
}

// A refusal by an approver, in its own words, as the tool marks it.
std::string approverRefusal(const std::string& id, const std::string& words) {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","is_error":true,"content":")" + words + R"("}]},"tool_result_meta":[{"id":")" + id +
         R"(","permission_decision":{"decision":"reject","source":"user_reject"}}]})";
}

std::string deniedLine(const std::string& id, const std::string& tool) {
  return R"({"type":"system","subtype":"permission_denied","tool_name":")" + tool + R"(","tool_use_id":")" + id +
         R"(","message":"Claude requested permissions to use )" + tool + R"(, but you haven't granted it yet."})";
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
       {R"({"type":"system","subtype":"task_started","session_id":"s-1"})",
        R"({"type":"system","subtype":"init","session_id":7})"},
       {}},
      {"lines that are not events give nothing",
       {"not json", "[1,2]", R"({"subtype":"init"})", R"({"type":3})", R"({"type":"stream_event"})", "{"},
       {}},
      {"text, then an edit's activity, and its path once the edit is done",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"On it."},)"
        R"({"type":"tool_use","id":"t1","name":"Edit","input":{"file_path":"/w/a/b.txt"}}]}})",
        toolDone("t1"), toolDone("t1")},
       {sig::Text{"On it."}, sig::Activity{"Editing b.txt"}, sig::FileChanged{"/w/a/b.txt"}}},
      {"a notebook path counts for Write; Bash changes no file",
       {toolUse("t1", "Write", R"({"notebook_path":"/w/n.ipynb"})"), toolUse("t2", "Bash", R"({"command":"ls"})"),
        toolDone("t2"), toolDone("t1")},
       {sig::Activity{"Editing n.ipynb"}, sig::Activity{"Running ls"}, sig::FileChanged{"/w/n.ipynb"}}},
      {"a write that failed or was refused changed nothing",
       {toolUse("t1", "Write", R"({"file_path":"/w/a"})"), toolError("t1", R"("disk full")"), toolDone("t1"),
        toolUse("t2", "Edit", R"({"file_path":"/w/b"})"), approverRefusal("t2", "The user said no in Orvane."),
        toolUse("t3", "Write", R"({"file_path":"/w/c"})")},
       {sig::Activity{"Editing a"}, sig::Activity{"Editing b"}, sig::Denied{"Edit: /w/b"}, sig::Activity{"Editing c"}}},
      {"a refusal is reported once, however many lines name it",
       {toolUse("t1", "Write", R"({"file_path":"/w/a"})"), deniedLine("t1", "Write"),
        toolError("t1", R"("Claude requested permissions to write to /w/a, but you haven't granted it yet.")"),
        R"({"type":"result","subtype":"success","permission_denials":[{"tool_name":"Write","tool_use_id":"t1"}]})"},
       {sig::Activity{"Editing a"}, sig::Denied{"Write: /w/a"},
        sig::Finished{Finish{TurnStatusSucceeded{}, "", ModelID("m"), {}, 0, std::nullopt, 1}}}},
      {"a refusal named only by the result's list, labelled from its input",
       {R"({"type":"result","subtype":"success","permission_denials":[{"tool_name":"Bash","tool_use_id":"t9",)"
        R"("tool_input":{"command":"rm x"}},{"tool_name":"Read","tool_use_id":"t9"},{"tool_use_id":7}]})"},
       {sig::Denied{"Bash: rm x"}, sig::Denied{"unknown tool"},
        sig::Finished{Finish{TurnStatusSucceeded{}, "", kRequested, {}, 0, std::nullopt, 3}}}},
      {"a refusal line of an unseen call names its tool",
       {deniedLine("t5", "WebFetch")},
       {sig::Denied{"WebFetch: "}}},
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
      {"an empty text fails with the subtype in words", {},
       R"({"type":"result","subtype":"error_max_turns","is_error":true,"result":""})",
       TurnStatusFailed{"The agent reached its limit of turns before it finished."}, ""},
      {"without a result text the tool's errors are the reason, not the agent's last words", {assistantOf("m")},
       R"j({"type":"result","subtype":"error_max_turns","errors":["Reached maximum number of turns (1)"]})j",
       TurnStatusFailed{"Reached maximum number of turns (1)"}, "from m"},
      {"internal diagnostics are no reason", {assistantOf("m")},
       R"({"type":"result","subtype":"error_during_execution","errors":["[ede_diagnostic] result_type=user",5]})",
       TurnStatusFailed{"The agent stopped with an error before it finished."}, "from m"},
      {"the agent's words cap nothing", {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Adding rate limit handling."}]}})"},
       R"({"type":"result","subtype":"some_new_error","is_error":true})", TurnStatusFailed{"some_new_error"},
       "Adding rate limit handling."},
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

// Of a result's usage objects only the counts and costs read are built:
// the finish must be the one built from the whole members, on results whose
// usage has escaped, repeated or misplaced names, wrong types, or a number
// the JSON reader refuses (which drops the whole member).
TEST(ClaudeStreamParser, AResultReadsAsItsBuiltMembers) {
  const std::string model = R"({"inputTokens":3,"outputTokens":"9","cacheReadInputTokens":1.9,"costUSD":0.5})";
  const std::string usages[] = {
      R"("usage":{"input_tokens":5,"output_tokens":2,"cache_read_input_tokens":1,"cache_creation_input_tokens":4,)"
      R"("server_tool_use":{"web_search_requests":0},"iterations":[]})",
      R"("usage":{"input\u005ftokens":5,"output_tokens":2,"output_tokens":7,"x":1e400})",
      R"("usage":{"input_tokens":"12","output_tokens":1e-400,"cache_read_input_tokens":18446744073709551615})",
      R"("usage":[1,2])", R"("usage":"x")", R"("usage":{})",
      R"("modelUsage":{"b":)" + model + R"(,"a":{"outputTokens":9,"costUSD":"0.25"},"b":{"outputTokens":9}})",
      R"("modelUsage":{"m\u00e9":)" + model + R"(,"n":{"outputTokens":1e400}})",
      R"("modelUsage":{"m":)" + model + R"(,"n":3})",
      R"("modelUsage":{"m":)" + model + R"(},"model_usage_since_last_result":{"m":)" + model +
          R"(,"k":{"costUSD":-1,"inputTokens":-9223372036854775809}})",
      R"("model_usage_since_last_result":{"m":{"costUSD":"x","outputTokens":2},"m":{"costUSD":2}})",
      R"("model_usage_since_last_result":{"m":{"outputTokens":2},"n":[]})",
      R"("model_usage_since_last_result":{})",
      R"("model_usage_since_last_result":{"m":{"o":"\ud800)" "\xff" R"("}},"usage":{"output_tokens":3})",
  };
  for (const std::string& usage : usages) {
    const std::string line = R"({"type":"result","subtype":"success","result":"done","total_cost_usd":0.75,)" + usage +
                             R"(,"duration_ms":"15"})";
    auto read = parser();
    const auto finish = lastFinish(read.consume(line));
    ASSERT_TRUE(finish) << line;
    const auto members = json_scan::members(line);
    ASSERT_TRUE(members) << line;
    const json::Value built =
        json_scan::partial(*members, {"usage", "modelUsage", "model_usage_since_last_result", "result", "subtype",
                                      "is_error", "errors", "api_error_status", "permission_denials", "duration_ms",
                                      "total_cost_usd"});
    EXPECT_EQ(*finish, parser().finish(built)) << line;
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

TEST(ClaudeStreamParser, CostAndTokensAreThisRunsOwn) {
  const std::string runUsage =
      R"("model_usage_since_last_result":{"big":{"inputTokens":12,"outputTokens":8,"cacheReadInputTokens":2,)"
      R"("cacheCreationInputTokens":1,"costUSD":0.0115},"small":{"inputTokens":"3","costUSD":"0.0001"}})";
  struct Case {
    const char* name;
    std::string result;
    TokenUsage usage;
    std::optional<double> cost;
  };
  const Case cases[] = {
      {"a resumed session: this run's models, not the session's total",
       R"({"type":"result","subtype":"success","total_cost_usd":0.0229,"usage":{"input_tokens":12,"output_tokens":7},)" +
           runUsage + "}",
       {15, 8, 2, 1}, 0.0116},
      {"a reply cut short counts although the usage leaves it out",
       R"({"type":"result","subtype":"error_during_execution","total_cost_usd":0.0001,"usage":{"input_tokens":0},)"
       R"("model_usage_since_last_result":{"m":{"inputTokens":12,"outputTokens":1,"costUSD":0.000068}}})",
       {12, 1, 0, 0}, 0.000068},
      {"without the run's models, the totals",
       R"({"type":"result","subtype":"success","total_cost_usd":0.5,"usage":{"input_tokens":4,"output_tokens":5},)"
       R"("model_usage_since_last_result":{}})",
       {4, 5, 0, 0}, 0.5},
      {"models without costs leave the total's cost",
       R"({"type":"result","subtype":"success","total_cost_usd":0.5,)"
       R"("model_usage_since_last_result":{"m":{"inputTokens":2}}})",
       {2, 0, 0, 0}, 0.5},
  };
  for (const auto& c : cases) {
    auto p = parser();
    auto f = lastFinish(p.consume(c.result));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->usage, c.usage) << c.name;
    ASSERT_EQ(f->reportedCostUSD.has_value(), c.cost.has_value()) << c.name;
    if (c.cost) {
      EXPECT_NEAR(*f->reportedCostUSD, *c.cost, 1e-12) << c.name;
    }
  }
}

// A run stopped before its result keeps what its messages reported: each
// message's latest usage, once, whatever number of lines repeat it.
TEST(ClaudeStreamParser, ARunWithoutAResultKeepsThePrintedUsage) {
  auto message = [](const std::string& id, int output, const std::string& parent = "null") {
    return R"({"type":"assistant","parent_tool_use_id":)" + parent + R"(,"message":{"id":")" + id +
           R"(","model":"m","usage":{"input_tokens":10,"output_tokens":)" + std::to_string(output) +
           R"(,"cache_read_input_tokens":5},"content":[{"type":"text","text":"x"}]}})";
  };
  auto p = parser();
  feed(p, {message("a", 1), message("a", 7), message("b", 3, R"("toolu_1")"), message("c", 2)});
  auto f = lastFinish(p.end(130, ""));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->usage, (TokenUsage{30, 12, 15, 0}));
  EXPECT_EQ(f->reportedCostUSD, std::nullopt);

  // Only the usage's counts are read of a message: names compared decoded,
  // the last of a repeated one; a message the JSON reader refuses whole (a
  // number beyond a double's range anywhere in it) gives nothing at all.
  auto read = parser();
  const Signals signals = feed(
      read, {R"({"type":"assistant","message":{"id":"a","model":"m","usage":{"input\u005ftokens":4,"output_tokens":1,)"
             R"("output_tokens":"6","cache_creation":{"ephemeral_5m_input_tokens":9}},)"
             R"("content":[{"type":"text","text":"kept"}]}})",
             R"({"type":"assistant","message":{"id":"b","model":"m","usage":{"input_tokens":50},"stop":{"n":1e400},)"
             R"("content":[{"type":"text","text":"dropped"}]}})"});
  EXPECT_EQ(signals, Signals{sig::Text{"kept"}});
  f = lastFinish(read.end(1, ""));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->usage, (TokenUsage{4, 6, 0, 0}));

  auto without = parser();
  f = lastFinish(without.consume(R"({"type":"result","subtype":"error_during_execution"})"));
  ASSERT_TRUE(f);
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
