#include "agents/grok_stream_parser.h"

#include <gtest/gtest.h>

#include "agents/tests/signal_feed.h"

#include "KelvoCore/untrusted_text.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Signals = std::vector<AgentSignal>;
using testing::feed;

const ModelID kRequested("grok-requested");

Finish finish(TurnStatus status, std::string text = "", TokenUsage usage = {}, int64_t denials = 0) {
  return Finish{std::move(status), std::move(text), kRequested, usage, std::nullopt, std::nullopt, denials};
}

std::string toolCall(const std::string& id, const std::string& naming, const std::string& input) {
  return R"({"type":"tool_call","toolCallId":")" + id + R"(",)" + naming + R"(,"rawInput":)" + input + "}";
}

TEST(GrokStreamParser, LinesBecomeSignals) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Signals expected;
  };
  const Case cases[] = {
      {"text signals carry all the text so far",
       {R"({"type":"text","data":"A"})", R"({"type":"text","data":""})", R"({"type":"text","data":"B"})"},
       {sig::Text{"A"}, sig::Text{"AB"}}},
      {"lines that are not events give nothing",
       {"not json", "[1]", R"({"data":"x"})", R"({"type":7})", R"({"type":"plan"})", R"({"type":"text","data":5})",
        std::string(300, '[') + std::string(300, ']')},
       {}},
      {"an edit names its path after the activity",
       {toolCall("c1", R"("toolName":"edit_file")", R"({"path":"/w/a.c"})")},
       {sig::Activity{"Editing a.c"}, sig::FileChanged{"/w/a.c"}}},
      {"editing words in any case and the other path keys",
       {toolCall("c1", R"("toolName":"MultiWrite")", R"({"filePath":"/w/b.c"})"),
        toolCall("c2", R"("toolName":"str_replace_based_edit_tool")", R"({"file_path":"/w/c.c"})")},
       {sig::Activity{"MultiWrite"}, sig::FileChanged{"/w/b.c"}, sig::Activity{"str_replace_based_edit_tool"},
        sig::FileChanged{"/w/c.c"}}},
      {"the first present path key decides",
       {toolCall("c1", R"("toolName":"write")", R"({"path":3,"file_path":"/w/d.c"})")},
       {sig::Activity{"Editing d.c"}}},
      {"the kind names a call without a tool name; reading changes nothing",
       {toolCall("c1", R"("kind":"read")", R"({"path":"/w/e.c"})")},
       {sig::Activity{"Reading e.c"}}},
      {"neither name gives tool; input that is not an object is empty",
       {toolCall("c1", R"("toolName":5)", R"("ls")")},
       {sig::Activity{"tool"}}},
      {"a refused call is named by its label; an unknown one as tool",
       {toolCall("c1", R"("toolName":"bash")", R"({"command":"rm -rf x"})"),
        R"({"type":"tool_call_update","toolCallId":"c1","status":"rejected"})",
        R"({"type":"tool_call_update","toolCallId":"zz","status":"denied"})",
        R"({"type":"tool_call_update","toolCallId":"c1","status":"completed"})",
        R"({"type":"tool_call_update","toolCallId":"c1"})"},
       {sig::Activity{"Running rm -rf x"}, sig::Denied{"Running rm -rf x"}, sig::Denied{"tool"}}},
      {"an end event gives the session before the finish",
       {R"({"type":"text","data":"done"})", R"({"type":"end","sessionId":"S-1","stopReason":"end_turn"})"},
       {sig::Text{"done"}, sig::Session{"S-1"}, sig::Finished{finish(TurnStatusSucceeded{}, "done")}}},
      {"an empty session id is not reported",
       {R"({"type":"end","sessionId":""})"},
       {sig::Finished{finish(TurnStatusSucceeded{})}}},
      {"a refusal stop fails",
       {R"({"type":"end","stopReason":"refusal"})"},
       {sig::Finished{finish(TurnStatusFailed{"Grok stopped"})}}},
      {"usage adds reasoning to output and reads numbers leniently",
       {R"({"type":"end","usage":{"input_tokens":"10","output_tokens":5.9,"reasoning_tokens":2,)"
        R"("cache_read_input_tokens":3,"cache_creation_input_tokens":4}})"},
       {sig::Finished{finish(TurnStatusSucceeded{}, "", TokenUsage{10, 7, 3, 4})}}},
      {"a hostile output sum stops at the limit",
       {R"({"type":"end","usage":{"output_tokens":9223372036854775807,"reasoning_tokens":50}})"},
       {sig::Finished{finish(TurnStatusSucceeded{}, "", TokenUsage{0, INT64_MAX, 0, 0})}}},
      {"an error fails with its message; a rate limit in any case caps",
       {R"({"type":"error","message":"boom"})", R"({"type":"error","message":"RATE Limit hit"})",
        R"({"type":"error"})"},
       {sig::Finished{finish(TurnStatusFailed{"boom"})},
        sig::Finished{finish(TurnStatusCapped{PlanID::grok(), std::nullopt})},
        sig::Finished{finish(TurnStatusFailed{"Grok stopped"})}}},
  };
  for (const auto& c : cases) {
    GrokStreamParser p(kRequested);
    EXPECT_EQ(feed(p, c.lines), c.expected) << c.name;
  }
}

TEST(GrokStreamParser, AFailureReasonIsRedactedAndCut) {
  GrokStreamParser p(kRequested);
  const std::string message = "key sk-ant-api03-abcdefghijklmnopqrstuvwxyz " + std::string(300, 'x');
  const auto signals = p.consume(R"({"type":"error","message":")" + message + R"("})");
  ASSERT_EQ(signals.size(), 1u);
  const auto reason = std::get<TurnStatusFailed>(std::get<sig::Finished>(signals[0])._0.status).reason;
  EXPECT_EQ(reason, UntrustedText(message).shortened(160));
  EXPECT_EQ(reason.find("abcdefghij"), std::string::npos);
}

TEST(GrokStreamParser, TheEndOfTheToolReportsWhatNoEventDid) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int exitCode;
    std::string tail;
    Signals expected;
  };
  const Case cases[] = {
      {"exit 0 without events succeeds with the text so far",
       {R"({"type":"text","data":"half"})"},
       0,
       "",
       {sig::Finished{finish(TurnStatusSucceeded{}, "half")}}},
      {"a failed exit takes the last standard-error line",
       {},
       2,
       "one\ntwo\n\n",
       {sig::Finished{finish(TurnStatusFailed{"two"})}}},
      {"a failed exit without standard error",
       {},
       9,
       "",
       {sig::Finished{finish(TurnStatusFailed{"The agent quit with code 9 and gave no reason."})}}},
      {"a permission line counts a denial and is the reason",
       {},
       1,
       "x\nError: PERMISSION REQUIRED for bash\n",
       {sig::Finished{finish(TurnStatusFailed{"Error: PERMISSION REQUIRED for bash"}, "", {}, 1)}}},
      {"a permission line with exit 0 still counts",
       {},
       0,
       "permission required: write",
       {sig::Finished{finish(TurnStatusSucceeded{}, "", {}, 1)}}},
      {"a usage limit on standard error caps",
       {},
       1,
       "Error: usage limit reached",
       {sig::Finished{finish(TurnStatusCapped{PlanID::grok(), std::nullopt})}}},
      {"after an end event, nothing", {R"({"type":"end"})"}, 1, "late", {}},
      {"after an error event, nothing", {R"({"type":"error","message":"m"})"}, 0, "", {}},
  };
  for (const auto& c : cases) {
    GrokStreamParser p(kRequested);
    feed(p, c.lines);
    EXPECT_EQ(p.end(c.exitCode, c.tail), c.expected) << c.name;
    EXPECT_EQ(p.end(c.exitCode, c.tail), Signals{}) << c.name << ": a second end";
  }
}

}  // namespace
}  // namespace kelvo
