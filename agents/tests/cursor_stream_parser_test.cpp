/*
 * Feeds lines of Cursor's stream to a parser and compares the signals that come back. A line may
 * yield a session, text, activity or changed file at once, or nothing, and a result event closes
 * the turn. When no such event arrives, the exit code and the tail of the error output supply the
 * reason for a failed finish. The helpers build the JSON from raw fragments, so the cases can send
 * malformed shapes as easily as valid ones.
 */
#include "agents/cursor_stream_parser.h"

#include <gtest/gtest.h>

#include "agents/tests/signal_feed.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Signals = std::vector<AgentSignal>;
using testing::feed;

// No line in these cases names a model, so the expected Finish carries the requested one.
const ModelID kRequested("cursor-requested");

// durationMs has no default because the two endings differ: a result event without a duration
// gives 0, while an end without a result gives std::nullopt.
Finish finish(TurnStatus status, std::string text, std::optional<int64_t> durationMs, TokenUsage usage = {}) {
  return Finish{std::move(status), std::move(text), kRequested, usage, durationMs, std::nullopt, 0};
}

std::string assistant(const std::string& content) {
  return R"({"type":"assistant","message":{"content":)" + content + "}}";
}

// subtype is pasted in as raw JSON and brings its own quotes, which lets a case send the number 1
// in its place.
std::string started(const std::string& call, const std::string& subtype = R"("started")") {
  return R"({"type":"tool_call","subtype":)" + subtype + R"(,"tool_call":)" + call + "}";
}

TEST(CursorStreamParser, LinesBecomeSignals) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Signals expected;
  };
  // A session id must be a string with text in it, so 7 and "" are ignored. One plain string among
  // the content blocks discards the whole list, even the "a" before it. A tool's name is its key
  // without "ToolCall": zToolCall gives "z", and ToolCallToolCall leaves nothing, so "tool" stands
  // in. FileChanged needs the exact names edit or write; EditToolCall still gives the activity
  // "Editing a" but no changed file.
  const Case cases[] = {
      {"any system line with a session id",
       {R"({"type":"system","subtype":"init","session_id":"s-1"})", R"({"type":"system","session_id":"s-2"})",
        R"({"type":"system","session_id":7})", R"({"type":"system","session_id":""})"},
       {sig::Session{"s-1"}, sig::Session{"s-2"}}},
      {"lines that are not events give nothing",
       {"warming up", "[]", R"({"session_id":"s"})", R"({"type":null})", R"({"type":"user","message":{}})"},
       {}},
      {"text blocks run together, whatever their type",
       {assistant(R"([{"type":"text","text":"Hello, "},{"type":"tool_use"},{"type":"other","text":"world"}])")},
       {sig::Text{"Hello, world"}}},
      {"no text, or content that is not a list of objects, gives nothing",
       {assistant(R"([{"type":"text","text":""}])"), assistant(R"("text")"), assistant(R"([{"text":"a"},"b"])"),
        R"({"type":"assistant","message":"hi"})"},
       {}},
      {"a started edit names its path after the activity",
       {started(R"({"editToolCall":{"args":{"path":"/w/a.c"}}})")},
       {sig::Activity{"Editing a.c"}, sig::FileChanged{"/w/a.c"}}},
      {"a write too; other tools only their activity",
       {started(R"({"writeToolCall":{"args":{"path":"/w/n.md"}}})"),
        started(R"({"readToolCall":{"args":{"path":"/w/r.md"}}})"),
        started(R"({"shellToolCall":{"args":{"command":"ls -la"}}})"),
        started(R"({"grepToolCall":{"args":{"pattern":"x"}}})")},
       {sig::Activity{"Editing n.md"}, sig::FileChanged{"/w/n.md"}, sig::Activity{"Reading r.md"},
        sig::Activity{"Running ls -la"}, sig::Activity{"Searching"}}},
      {"only started calls count",
       {started(R"({"editToolCall":{"args":{"path":"/w/a.c"}}})", R"("completed")"),
        started(R"({"editToolCall":{"args":{"path":"/w/a.c"}}})", "1"),
        R"({"type":"tool_call","tool_call":{"editToolCall":{}}})"},
       {}},
      {"the first entry in written order names the call",
       {started(R"({"zToolCall":{"args":{}},"editToolCall":{"args":{"path":"/w/a.c"}}})")},
       {sig::Activity{"z"}}},
      {"an edit without a string path, a call without args, and odd shapes",
       {started(R"({"editToolCall":{"args":{"path":4}}})"), started(R"({"mcpToolCall":{}})"),
        started(R"({"editToolCall":"x"})"), started("{}"), started("[]")},
       {sig::Activity{"Editing files"}, sig::Activity{"mcp"}}},
      {"every ToolCall in the key goes; names are compared exactly",
       {started(R"({"ToolCallToolCall":{"args":{}}})"), started(R"({"EditToolCall":{"args":{"path":"/w/a"}}})")},
       {sig::Activity{"tool"}, sig::Activity{"Editing a"}}},
  };
  for (const auto& c : cases) {
    CursorStreamParser p(kRequested);
    EXPECT_EQ(feed(p, c.lines), c.expected) << c.name;
  }
}

TEST(CursorStreamParser, TheResultEventFinishes) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Finish expected;
  };
  // Numbers are read leniently: "42" becomes 42, 2.5 becomes 2 and "3" becomes 3. A limit is
  // looked for only when is_error is the Boolean true, without regard to case. A failure reason is
  // put on one line, while the finish text keeps its line break. In the last row the empty
  // assistant text does not replace "latest".
  const Case cases[] = {
      {"success with usage and duration",
       {R"({"type":"result","is_error":false,"result":"done","duration_ms":"42",)"
        R"("usage":{"inputTokens":1,"outputTokens":2.5,"cacheReadTokens":"3","cacheWriteTokens":4}})"},
       finish(TurnStatusSucceeded{}, "done", 42, TokenUsage{1, 2, 3, 4})},
      {"success whatever the text says",
       {R"({"type":"result","is_error":false,"result":"you hit your usage limit"})"},
       finish(TurnStatusSucceeded{}, "you hit your usage limit", 0)},
      {"an error that mentions a limit caps the plan",
       {R"({"type":"result","is_error":true,"result":"Usage Limit reached"})"},
       finish(TurnStatusCapped{PlanID::cursor(), std::nullopt}, "Usage Limit reached", 0)},
      {"another error fails with its text",
       {R"({"type":"result","is_error":true,"result":"model\nnot found"})"},
       finish(TurnStatusFailed{"model not found"}, "model\nnot found", 0)},
      {"an error flag that is not a Boolean is no error",
       {R"({"type":"result","is_error":"true","result":"ok"})"},
       finish(TurnStatusSucceeded{}, "ok", 0)},
      {"without result text the latest assistant text stands",
       {assistant(R"([{"text":"first"}])"), assistant(R"([{"text":"latest"}])"), assistant(R"([{"text":""}])"),
        R"({"type":"result","result":5})"},
       finish(TurnStatusSucceeded{}, "latest", 0)},
  };
  for (const auto& c : cases) {
    CursorStreamParser p(kRequested);
    const Signals got = feed(p, c.lines);
    // back() on an empty list is undefined, so the test has to stop here first.
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), AgentSignal(sig::Finished{c.expected})) << c.name;
    // The turn is already closed, so neither the exit code nor the late error text may produce a
    // second Finished.
    EXPECT_EQ(p.end(0, "late"), Signals{}) << c.name << ": end after a result";
  }
}

TEST(CursorStreamParser, AnEndWithoutResultFails) {
  struct Case {
    int exitCode;
    std::string tail;
    std::string reason;
  };
  // A tail of nothing but line breaks counts as empty, so codes 1 and 2 both fall back to the
  // sentence with the code.
  const Case cases[] = {
      {0, "warn\nError: not signed in\n", "Error: not signed in"},
      {1, "", "The agent quit with code 1 and gave no reason."},
      {2, "\n\n", "The agent quit with code 2 and gave no reason."},
  };
  for (const auto& c : cases) {
    CursorStreamParser p(kRequested);
    feed(p, {assistant(R"([{"text":"partial"}])")});
    EXPECT_EQ(p.end(c.exitCode, c.tail),
              Signals{sig::Finished{finish(TurnStatusFailed{c.reason}, "partial", std::nullopt)}})
        << c.tail;
    // The first call to end closes the turn, and a repeated one gives nothing.
    EXPECT_EQ(p.end(c.exitCode, c.tail), Signals{});
  }
}

}  // namespace
}  // namespace kelvo
