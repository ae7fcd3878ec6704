/*
 * Feeds JSON lines to a CodexStreamParser and compares the signals it returns with an expected
 * list. A parser keeps state from line to line, namely the thread, the latest message, the running
 * token counts and whether the turn has finished, so lines go in stream order and end() comes
 * last, with the exit code and the standard-error text. Tests of plan limits and resumed threads
 * first write a session file into a temporary folder, usually under the day of the parser's fixed
 * clock. The closing tests replay recorded output in place of handwritten lines.
 */
#include "agents/codex_stream_parser.h"

#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

#include "KelvoCore/untrusted_text.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
namespace sig = agent_signal;
using Signals = std::vector<AgentSignal>;

// Seconds since the epoch, 2027-01-15 08:00 UTC. The parser's clock and today() both take it, so
// the day folder a test writes matches the parser's day whenever the suite runs.
constexpr double kNow = 1'800'000'000.0;
const ModelID kRequested("gpt-requested-1");
const std::string kThread = "01a272f6-b954-70d2-a80a-8aeeca614946";
const std::string kStarted = R"({"type":"thread.started","thread_id":")" + kThread + R"("})";

CodexStreamParser parser(std::optional<fs::path> sessions = std::nullopt) {
  return CodexStreamParser(kRequested, std::move(sessions), [] { return kNow; });
}

// Takes the parser by reference because its state must survive from one call to the next. A line
// may give no signal or several; all are joined in order.
Signals feed(CodexStreamParser& p, const std::vector<std::string>& lines) {
  Signals out;
  for (const auto& line : lines)
    for (auto& s : p.consume(line)) out.push_back(std::move(s));
  return out;
}

// The last three fields are fixed at two empty optionals and a zero. A test that leaves out text
// and usage thereby asserts that they are empty and zero.
Finish finish(TurnStatus status, std::string text = "", TokenUsage usage = {}) {
  return Finish{std::move(status), std::move(text), kRequested, usage, std::nullopt, std::nullopt, 0};
}

// The body goes in as raw JSON, not as a quoted string, so a caller can also pass an item of the
// wrong kind, such as a bare string.
std::string item(const std::string& event, const std::string& body) {
  return R"({"type":")" + event + R"(","item":)" + body + "}";
}

// The message is pasted between JSON quotes without escaping. A caller that wants quotes inside it
// must write \" itself, as the cases with an API error body do.
std::string failedTurn(const std::string& message) {
  return R"({"type":"turn.failed","error":{"message":")" + message + R"("}})";
}

TEST(CodexStreamParser, LinesBecomeSignals) {
  const std::string patch = R"({"id":"i","type":"file_change","changes":[{"path":"/w/a.txt","kind":"add"},)"
                            R"({"kind":"update"},{"path":"/w/b.txt","kind":"update"}]})";
  const std::string command = R"({"type":"command_execution","command":"/bin/bash -lc 'make test'","aggregated_output":"x"})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Signals expected;
  };
  // Some reader rules show in the path cases. A key given twice keeps its last value, so the first
  // change names /w/c. Half a surrogate pair becomes U+FFFD. The number 1e400 is too large for a
  // double and makes the whole change list unusable, which leaves the activity but no file. One
  // element that is not an object also drops its whole list, while a path of the wrong type skips
  // just that change.
  const Case cases[] = {
      {"the thread is the session", {kStarted, R"({"type":"thread.started","thread_id":7})"}, {sig::Session{kThread}}},
      {"lines that are not events give nothing",
       {"not json", "[1]", R"({"thread_id":"x"})", R"({"type":1})", R"({"type":"turn.started"})", "{",
        item("item.completed", R"("agent_message")"), item("item.completed", R"({"type":5,"text":"x"})")},
       {}},
      {"a message counts once it is completed, an empty one too",
       {item("item.started", R"({"type":"agent_message","text":"early"})"),
        item("item.completed", R"({"type":"agent_message","text":"Done it."})"),
        item("item.completed", R"({"type":"agent_message","text":""})"),
        item("item.completed", R"({"type":"agent_message","text":null})")},
       {sig::Text{"Done it."}, sig::Text{""}}},
      {"a command's activity comes when it starts",
       {item("item.started", command), item("item.completed", command)},
       {sig::Activity{"Running /bin/bash -lc 'make test'"}}},
      {"a file change on both events, changes without a path skipped",
       {item("item.started", patch), item("item.completed", patch)},
       {sig::Activity{"Editing files"}, sig::FileChanged{"/w/a.txt"}, sig::FileChanged{"/w/b.txt"},
        sig::Activity{"Editing files"}, sig::FileChanged{"/w/a.txt"}, sig::FileChanged{"/w/b.txt"}}},
      {"changes that are not a list of objects",
       {item("item.completed", R"({"type":"file_change","changes":{"path":"/w/a"}})"),
        item("item.completed", R"({"type":"file_change","changes":[{"path":"/w/a"},"b"]})")},
       {sig::Activity{"Editing files"}, sig::Activity{"Editing files"}}},
      {"paths decoded; a change list the JSON reader refuses names no file",
       {item("item.completed", R"({"type":"file_change","changes":[{"path":"/w/caf\u00e9 \"q\".txt","path":"/w/c"},)"
                               R"({"path":["/w/x"]},{"path":"/w/\ud83d.txt"}]})"),
        item("item.completed", R"({"type":"file_change","changes":[{"path":"/w/a","size":1e400}]})")},
       {sig::Activity{"Editing files"}, sig::FileChanged{"/w/c"}, sig::FileChanged{"/w/\uFFFD.txt"},
        sig::Activity{"Editing files"}}},
      {"a command with escapes, and one without a command",
       {item("item.started", R"({"type":"command_execution","command":"echo \"a\u00e9\"\tb"})"),
        item("item.started", R"({"type":"command_execution","command":["ls"]})")},
       {sig::Activity{"Running echo \"a\u00e9\"\tb"}, sig::Activity{"Running "}}},
      {"MCP tools by their safe name",
       {item("item.started", R"j({"type":"mcp_tool_call","server":"s","tool":"read file (v2)"})j"),
        item("item.completed", R"({"type":"mcp_tool_call","tool":3})")},
       {sig::Activity{"readfilev2"}, sig::Activity{"tool"}}},
      {"web searches; other items give nothing",
       {item("item.started", R"({"type":"web_search","query":"q"})"),
        item("item.completed", R"({"type":"error","message":"ignoring 1 unrecognized setting"})"),
        item("item.completed", R"({"type":"reasoning","text":"hm"})")},
       {sig::Activity{"Searching the web"}}},
      {"warnings, notices and reconnects do not end the turn",
       {R"({"type":"error","message":"Under-development features enabled"})",
        R"({"type":"error","message":"WARNING: x"})", R"({"type":"error","message":"flag is Deprecated"})",
        R"j({"type":"error","message":"Reconnecting... 2/5 (stream disconnected before completion)"})j"},
       {}},
  };
  for (const auto& c : cases) {
    auto p = parser();
    EXPECT_EQ(feed(p, c.lines), c.expected) << c.name;
  }
}

TEST(CodexStreamParser, UsageAddsUpOverCompletedTurns) {
  auto p = parser();
  // The last two lines carry a list as the usage and no usage at all. They add nothing, yet each
  // gives a finish that repeats the sum and text so far.
  const Signals signals = feed(
      p, {item("item.completed", R"({"type":"agent_message","text":"first"})"),
          R"({"type":"turn.completed","usage":{"input_tokens":1000,"cached_input_tokens":800,"output_tokens":50,"cache_write_input_tokens":7}})",
          R"({"type":"turn.completed","usage":{"input_tokens":"10","cached_input_tokens":30,"output_tokens":5.9}})",
          R"({"type":"turn.completed","usage":[1]})", R"({"type":"turn.completed"})"});
  // The fields are input, output, cache read and cache write. Reported input includes the cached
  // part, so 1000 with 800 cached counts as 200.
  const TokenUsage first{200, 50, 800, 7};
  // The string "10" counts as 10, but 30 cached tokens exceed it, so this turn adds 0 input and
  // not -20. Output 5.9 is cut to 5, giving 55, and cache reads come to 800 + 30 = 830.
  const TokenUsage second{200, 55, 830, 7};
  EXPECT_EQ(signals, (Signals{sig::Text{"first"}, sig::Finished{finish(TurnStatusSucceeded{}, "first", first)},
                              sig::Finished{finish(TurnStatusSucceeded{}, "first", second)},
                              sig::Finished{finish(TurnStatusSucceeded{}, "first", second)},
                              sig::Finished{finish(TurnStatusSucceeded{}, "first", second)}}));
  EXPECT_EQ(p.end(0, "late"), Signals{});
}

// A usage the JSON reader would refuse whole (a number beyond a double's
// range in any member) counts nothing; keys are compared decoded.
TEST(CodexStreamParser, UsageIsReadAsTheReaderBuildsIt) {
  auto p = parser();
  const Signals signals = feed(
      p, {R"({"type":"turn.completed","usage":{"input_tokens":10,"reasoning_output_tokens":1e400}})",
          R"({"type":"turn.completed","usage":{"input\u005ftokens":10,"output_tokens":2,"output_tokens":3,)"
          R"("cached_input_tokens":1e-400,"extra":{"x":[1,"\ud800"]}}})",
          R"({"type":"turn.completed","usage":{"input_tokens":"0x10","output_tokens":true}})"});
  const TokenUsage zero{};
  const TokenUsage read{10, 3, 0, 0};
  EXPECT_EQ(signals, (Signals{sig::Finished{finish(TurnStatusSucceeded{}, "", zero)},
                              sig::Finished{finish(TurnStatusSucceeded{}, "", read)},
                              sig::Finished{finish(TurnStatusSucceeded{}, "", read)}}));
}

TEST(CodexStreamParser, HostileCountsStopAtTheLimit) {
  auto p = parser();
  // Plain 64-bit arithmetic would overflow here, for instance when the negative cached count is
  // subtracted from the largest input. The counts must stop at the limits of int64_t and not wrap
  // round.
  const std::string huge = R"({"type":"turn.completed","usage":{"input_tokens":9223372036854775807,)"
                           R"("cached_input_tokens":-9223372036854775807,"output_tokens":1e300}})";
  feed(p, {huge});
  // The cache count needs this second turn: one turn gives -9223372036854775807, still one above
  // INT64_MIN, and the next pushes the sum past it.
  auto signals = feed(p, {huge});
  const auto& usage = std::get<sig::Finished>(signals.back())._0.usage;
  EXPECT_EQ(usage.input, INT64_MAX);
  EXPECT_EQ(usage.output, INT64_MAX);
  EXPECT_EQ(usage.cacheRead, INT64_MIN);
}

TEST(CodexStreamParser, FailuresEndTheTurn) {
  const std::string secret = "sk-proj-" + std::string(40, 'a');
  const std::string longMessage(300, 'm');
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    TurnStatus status;
  };
  // The error object's message is preferred, then the event's own, then the word "failed". A
  // message that is itself JSON is unpacked to the sentence inside, or kept as written if it has
  // none. Capped turns have no reset time here because the parser has no session folder to learn
  // it from. The redaction case builds its expected text with the same shortened(160) call, so it
  // proves that the parser applies it, not what the result looks like.
  const Case cases[] = {
      {"the error object's message", {failedTurn("stream error")}, TurnStatusFailed{"stream error"}},
      {"a fatal error event", {R"({"type":"error","message":"unexpected status 400"})"},
       TurnStatusFailed{"unexpected status 400"}},
      {"without a message", {R"({"type":"turn.failed"})"}, TurnStatusFailed{"failed"}},
      {"an error that is a plain string", {R"({"type":"turn.failed","error":"boom"})"}, TurnStatusFailed{"failed"}},
      {"the event's own message when the error has none",
       {R"({"type":"turn.failed","error":{"code":1},"message":"own"})"}, TurnStatusFailed{"own"}},
      {"secrets redacted, cut to 160", {failedTurn("key " + secret + " " + longMessage)},
       TurnStatusFailed{UntrustedText("key " + secret + " " + longMessage).shortened(160)}},
      {"a usage limit in any case caps", {failedTurn("You've hit your USAGE Limit. Try again later.")},
       TurnStatusCapped{PlanID::chatgpt(), std::nullopt}},
      {"so do a rate limit and a quota",
       {R"({"type":"error","message":"Rate limit reached"})"}, TurnStatusCapped{PlanID::chatgpt(), std::nullopt}},
      {"quota", {failedTurn("exceeded your current Quota")}, TurnStatusCapped{PlanID::chatgpt(), std::nullopt}},
      {"a reconnect notice that is the last word still fails the turn",
       {R"({"type":"error","message":"Reconnecting... 5/5"})", failedTurn("stream disconnected")},
       TurnStatusFailed{"stream disconnected"}},
      {"an API's error body passed on gives its sentence",
       {failedTurn(R"({\"error\": {\"message\": \"fake: bad request\", \"type\": \"invalid_request_error\"}})")},
       TurnStatusFailed{"fake: bad request"}},
      {"a body with its message at the top", {failedTurn(R"({\"message\": \"no such model\"})")},
       TurnStatusFailed{"no such model"}},
      {"a body without a message stays as written", {failedTurn(R"({\"error\": {\"code\": 1}})")},
       TurnStatusFailed{R"({"error": {"code": 1}})"}},
      {"a capping sentence inside a body caps",
       {R"({"type":"error","message":"{\"error\":{\"message\":\"Rate limit reached\"}}"})"},
       TurnStatusCapped{PlanID::chatgpt(), std::nullopt}},
  };
  for (const auto& c : cases) {
    auto p = parser();
    auto signals = feed(p, c.lines);
    ASSERT_FALSE(signals.empty()) << c.name;
    EXPECT_EQ(signals.back(), AgentSignal(sig::Finished{finish(c.status)})) << c.name;
    EXPECT_EQ(p.end(1, "x"), Signals{}) << c.name;
  }
}

TEST(CodexStreamParser, AfterTheFinishEveryErrorCounts) {
  auto p = parser();
  feed(p, {R"({"type":"turn.completed"})"});
  // Before a finish this warning would be ignored. Once the turn is over the same kind of event
  // gives another finish, so whoever reads the signals must be ready for more than one.
  EXPECT_EQ(feed(p, {R"({"type":"error","message":"warning: late"})"}),
            (Signals{sig::Finished{finish(TurnStatusFailed{"warning: late"})}}));
}

TEST(CodexStreamParser, EndReportsWhatNoLineDid) {
  struct Case {
    const char* name;
    int32_t code;
    std::string tail;
    std::string reason;
  };
  // The reason is the last line that is not blank, the stdin notice or a log line. The log lines
  // have a level such as ERROR or WARN after the timestamp; a timestamp alone is not enough, so
  // the last case keeps its line. Code 0 is a failure too, because the stream gave no finish.
  const Case cases[] = {
      {"the last standard-error line, taken whole", 0, "Reading additional input from stdin...\n  panic: x \n\n",
       "  panic: x "},
      {"the quit sentence without one", 3, "\n\n", "The agent quit with code 3 and gave no reason."},
      {"the tool's log lines and notices are no reason", 130,
       "Reading additional input from stdin...\n2026-12-14T20:02:55.493126Z ERROR codex_api::endpoint::"
       "responses_websocket: failed to connect to Responses WebSocket stage=Unknown\n"
       "2026-12-14T20:02:56Z WARN codex_core: slow\n",
       "The agent quit with code 130 and gave no reason."},
      {"other lines that merely look alike are", 1, "short\n2026-12-14T20:02:55Z failed to start\n",
       "2026-12-14T20:02:55Z failed to start"},
  };
  for (const auto& c : cases) {
    auto p = parser();
    // Leaves the turn open: the message sets the text, and a reconnect notice is not fatal, so no
    // line has given a finish and end() must.
    feed(p, {kStarted, item("item.completed", R"({"type":"agent_message","text":"half"})"),
             R"({"type":"error","message":"Reconnecting... 1/5"})"});
    const std::string reason = UntrustedText(c.reason).shortened(160);
    EXPECT_EQ(p.end(c.code, c.tail), (Signals{sig::Finished{finish(TurnStatusFailed{reason}, "half")}})) << c.name;
    EXPECT_EQ(p.end(c.code, c.tail), Signals{}) << c.name;
  }
}

TEST(CodexStreamParser, IsFatal) {
  // The words warning and deprecated count anywhere in the message and in any letter case, but a
  // reconnect notice counts only at the start, so "stream failed; Reconnecting later" stays fatal.
  // An empty message is fatal too.
  const std::pair<std::string, bool> cases[] = {
      {"unexpected status 500", true},
      {"Under-development features are on", false},
      {"a WARNING", false},
      {"deprecated: x", false},
      {"Reconnecting... 2/5 (stream disconnected before completion)", false},
      {"reconnecting... waiting for network", false},
      {"stream failed; Reconnecting later", true},
      {"", true},
  };
  for (const auto& [message, fatal] : cases) EXPECT_EQ(CodexStreamParser::isFatal(message), fatal) << message;
}

// The day folder of kNow in the machine's own time zone, not in UTC. The same moment can fall on
// the 14th or the 15th, depending on where the suite runs.
std::string today() {
  const auto t = static_cast<time_t>(kNow);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y/%m/%d", &local);
  return text;
}

TEST(CodexStreamParser, TurnEndsReportTheSessionFilesRateLimits) {
  testing::TempDir sessions;
  // The parser finds the file by the thread id at the end of its name; the part before the id
  // differs between these tests.
  sessions.write(today() + "/rollout-2027-01-15T08-00-00-" + kThread + ".jsonl",
                 R"({"type":"event_msg","payload":{"type":"token_count","rate_limits":{)"
                 R"("primary":{"used_percent":100,"window_minutes":300,"resets_at":1800003600},)"
                 R"("secondary":{"used_percent":40,"window_minutes":10080,"resets_at":1800500000}}}})"
                 "\n");
  // What the record must turn into: 300 minutes are five hours, 10080 are seven days, 100 and 40
  // percent become 1.0 and 0.4, and the reset times stay as they are.
  const PlanUsage snapshot{PlanID::chatgpt(),
                           {{"five_hour", 1.0, 1800003600.0}, {"seven_day", 0.4, 1800500000.0}},
                           Overage::rejected,
                           true,
                           kNow};
  struct Case {
    const char* name;
    std::optional<fs::path> folder;
    std::vector<std::string> lines;
    Signals expected;
  };
  // Plan usage comes just before the finish. In the capped case the five-hour window is full and
  // the weekly one is at 40 percent, so the reset is that of the full window, an hour after kNow.
  // Finding the file takes both a folder and a thread id; without them the turn still finishes.
  const Case cases[] = {
      {"a completed turn", sessions.path(), {kStarted, R"({"type":"turn.completed"})"},
       {sig::Session{kThread}, sig::PlanUsage{snapshot}, sig::Finished{finish(TurnStatusSucceeded{})}}},
      {"a capped turn resets with the binding window", sessions.path(),
       {kStarted, failedTurn("You've hit your usage limit.")},
       {sig::Session{kThread}, sig::PlanUsage{snapshot},
        sig::Finished{finish(TurnStatusCapped{PlanID::chatgpt(), 1800003600.0})}}},
      {"without a folder nothing is read", std::nullopt, {kStarted, R"({"type":"turn.completed"})"},
       {sig::Session{kThread}, sig::Finished{finish(TurnStatusSucceeded{})}}},
      {"without a thread nothing is read", sessions.path(), {R"({"type":"turn.completed"})"},
       {sig::Finished{finish(TurnStatusSucceeded{})}}},
      {"another thread has no file", sessions.path(),
       {R"({"type":"thread.started","thread_id":"other"})", R"({"type":"error","message":"x"})"},
       {sig::Session{"other"}, sig::Finished{finish(TurnStatusFailed{"x"})}}},
  };
  for (const auto& c : cases) {
    auto p = parser(c.folder);
    EXPECT_EQ(feed(p, c.lines), c.expected) << c.name;
  }
}

TEST(CodexStreamParser, LimitsWithoutAWindowSayNothingOfThePlan) {
  testing::TempDir sessions;
  // Both windows are null, so there is nothing to measure. The plan signal must then be absent,
  // not sent with an empty list of windows.
  sessions.write(today() + "/rollout-" + kThread + ".jsonl",
                 R"({"type":"event_msg","payload":{"type":"token_count","rate_limits":{"limit_id":"codex",)"
                 R"("primary":null,"secondary":null,"credits":null}}})"
                 "\n");
  auto p = parser(sessions.path());
  EXPECT_EQ(feed(p, {kStarted, R"({"type":"turn.completed"})"}),
            (Signals{sig::Session{kThread}, sig::Finished{finish(TurnStatusSucceeded{})}}));
}

// One session file record, newline included, so records can be joined with +. The last_token_usage
// is fixed at 1, unlike the input totals used below, so reading it by mistake would give wrong
// sums.
std::string tokenCount(int input, int cached, int output) {
  return R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"cached_input_tokens":)" + std::to_string(cached) + R"(,"output_tokens":)" +
         std::to_string(output) + R"(},"last_token_usage":{"input_tokens":1}}}})" + "\n";
}
// Marks where a turn begins. The last one in a file divides the totals of earlier turns from those
// of the current turn.
const std::string kTurnStart = R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"t"}})" "\n";

// On a resumed thread the tool reports the thread's total; the turn's own
// share is what it added since the session file's total before it began.
TEST(CodexStreamParser, AResumedThreadReportsThisTurnsShare) {
  const std::string completed =
      R"({"type":"turn.completed","usage":{"input_tokens":48,"cached_input_tokens":4,"output_tokens":28}})";
  const TokenUsage whole{44, 28, 4, 0};
  struct Case {
    const char* name;
    std::string day;  // empty: no file
    std::string records;
    TokenUsage usage;
  };
  // The total to subtract is the last one recorded before the last turn start. In the first case
  // that is 24, 4 and 14, so the turn added 24 input, 0 cached and 14 output; the record after the
  // start belongs to the turn itself. In the second, 24, 0 and 14 leave 24 input of which 4 were
  // cached, hence 20. With no turn start the whole report stands, and a total above the report
  // gives 0, not a negative count.
  const Case cases[] = {
      {"the share of the last turn", today(),
       kTurnStart + tokenCount(12, 0, 7) + tokenCount(24, 4, 14) + kTurnStart + tokenCount(40, 4, 20),
       {24, 14, 0, 0}},
      {"in a file of a day long past", "2020/01/02",
       kTurnStart + tokenCount(24, 0, 14) + kTurnStart + tokenCount(40, 4, 20), {20, 14, 4, 0}},
      {"a new thread has nothing before its turn", today(), kTurnStart + tokenCount(48, 4, 28), whole},
      {"no turn start in the file: the total as reported", today(), tokenCount(24, 4, 14), whole},
      {"no file", "", "", whole},
      {"a total above the report counts nothing", today(), tokenCount(99, 9, 99) + kTurnStart, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    testing::TempDir sessions;
    if (!c.day.empty()) sessions.write(c.day + "/rollout-x-" + kThread + ".jsonl", c.records);
    auto p = parser(sessions.path());
    auto signals = feed(p, {kStarted, completed});
    ASSERT_FALSE(signals.empty()) << c.name;
    EXPECT_EQ(signals.back(), AgentSignal(sig::Finished{finish(TurnStatusSucceeded{}, "", c.usage)})) << c.name;
  }
  // Without a session folder there is no earlier total to subtract, so the thread's whole count is
  // reported.
  auto remote = parser();
  EXPECT_EQ(feed(remote, {kStarted, completed}).back(), AgentSignal(sig::Finished{finish(TurnStatusSucceeded{}, "", whole)}));
}

// What the real tool printed: recorded by the realtool tests and the shared
// transcripts, under testing/fixtures.
struct Recorded {
  std::string file;
  std::vector<std::string> kinds;
  std::vector<std::string> details;  // activity and file payloads, in order
  std::string status;                // the first finish's case
  std::string text;                  // the first finish's text, when checked
};

const std::vector<std::string> kPlain = {"session", "text", "finished"};
const std::vector<std::string> kPatch = {"session", "activity", "fileChanged", "activity", "fileChanged", "text", "finished"};
const std::vector<std::string> kPatchDetails = {"Editing files", "/home/dev/proj/hello.txt", "Editing files",
                                                "/home/dev/proj/hello.txt"};
// Two finishes: a fatal error event and a turn.failed line each give one, and the replay test
// takes its status from the first.
const std::vector<std::string> kFailed = {"session", "finished", "finished"};

// An empty text means that the text is not checked. The long command is cut to 40 characters, the
// ellipsis among them, while the one with 'echo working' is short enough to stay whole.
const Recorded kRecorded[] = {
    {"testing/fixtures/codex-turn-hello.jsonl", kPlain, {}, "succeeded", "Hello. You said: Say hello."},
    {"testing/fixtures/codex-turn-command.jsonl", {"session", "activity", "text", "finished"},
     {"Running /bin/bash -lc 'echo hello from the fake…"}, "succeeded", ""},
    {"testing/fixtures/codex-turn-patch.jsonl", kPatch, kPatchDetails, "succeeded", ""},
    {"testing/fixtures/codex-turn-reconnect.jsonl", kPlain, {}, "succeeded", "Answer after the dropped streams."},
    {"testing/fixtures/codex-turn-error400.jsonl", kFailed, {}, "failed", ""},
    {"testing/fixtures/codex-turn-capped.jsonl", kFailed, {}, "capped", ""},
    {"testing/fixtures/codex-turn-resume-2.jsonl", {"session", "activity", "text", "finished"},
     {"Running /bin/bash -lc 'echo working'"}, "succeeded", "Answer 2. You said: question 2"},
    {"testing/fixtures/codex-turn-resume-3.jsonl", {"session", "activity", "text", "finished"},
     {"Running /bin/bash -lc 'echo working'"}, "succeeded", "Answer 3. You said: question 3"},
    {"testing/fixtures/codex-turn-interrupted.jsonl", {"session", "finished"}, {}, "failed", ""},
    {"testing/fixtures/codex-hello.jsonl", kPlain, {}, "succeeded", "Hello from the fake OpenAI server. You said: hello"},
    {"testing/fixtures/codex-command.jsonl", {"session", "activity", "text", "finished"},
     {"Running /bin/bash -lc 'echo hello from the fake…"}, "succeeded", ""},
    {"testing/fixtures/codex-patch.jsonl", kPatch, kPatchDetails, "succeeded", ""},
    {"testing/fixtures/codex-error500.jsonl", kFailed, {}, "failed", ""},
    {"testing/fixtures/codex-resume-2.jsonl", kPlain, {}, "succeeded", "Second answer. You said: second question"},
    {"testing/fixtures/shared/transcripts/codex-hello.stdout.jsonl", kPlain, {}, "succeeded", ""},
    {"testing/fixtures/shared/transcripts/codex-bash.stdout.jsonl", kPlain, {}, "succeeded", ""},
    {"testing/fixtures/shared/transcripts/codex-patch.stdout.jsonl", kPatch, kPatchDetails, "succeeded", ""},
    {"testing/fixtures/shared/transcripts/codex-error500-noretry.stdout.jsonl", kFailed, {}, "failed", ""},
};

TEST(CodexStreamParser, ReadsWhatTheRealToolPrinted) {
  for (const auto& c : kRecorded) {
    auto p = parser();
    std::istringstream lines(testing::readFile(testing::sourcePath(c.file)));
    Signals signals;
    for (std::string line; std::getline(lines, line);)
      if (!line.empty())
        for (auto& s : p.consume(line)) signals.push_back(std::move(s));
    // Plays the tool quitting with code 0 and a silent standard error. After a stream that has
    // finished this adds nothing; for one that was cut short it supplies the finish.
    for (auto& s : p.end(0, "")) signals.push_back(std::move(s));
    std::vector<std::string> kinds, details;
    std::optional<Finish> first;
    for (const auto& s : signals) {
      kinds.emplace_back(caseNames(Tag<AgentSignal>{})[s.index()]);
      if (const auto* a = std::get_if<sig::Activity>(&s)) details.push_back(a->_0);
      if (const auto* f = std::get_if<sig::FileChanged>(&s)) details.push_back(f->_0);
      if (const auto* f = std::get_if<sig::Finished>(&s); f && !first) first = f->_0;
    }
    EXPECT_EQ(kinds, c.kinds) << c.file;
    EXPECT_EQ(details, c.details) << c.file;
    ASSERT_TRUE(first) << c.file;
    EXPECT_EQ(caseNames(Tag<TurnStatus>{})[first->status.index()], c.status) << c.file;
    if (!c.text.empty()) {
      EXPECT_EQ(first->text, c.text) << c.file;
    }
    // Checks both directions: a succeeded turn must have counted tokens, and a failed or capped
    // one must not.
    EXPECT_EQ(first->usage.total() > 0, c.status == "succeeded") << c.file;
  }
}

// The third turn of a thread, read with the session file the tool kept:
// it used what the first did, not the thread's total it reports.
TEST(CodexStreamParser, AResumedThreadsRecordedTurnCountsItsOwnTokens) {
  // Searches the raw text, so it relies on the recording having no space between "type", the colon
  // and the value. Gives an empty string when no line matches.
  auto firstLine = [](const std::string& fixture, const std::string& type) {
    std::istringstream lines(testing::readFile(testing::sourcePath("testing/fixtures/" + fixture)));
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"type\":\"" + type + "\"") != std::string::npos) return line;
    return std::string();
  };
  const std::string started = firstLine("codex-turn-resume-3.jsonl", "thread.started");
  // The text thread_id":" is 12 characters long, so the id starts 12 after the match. It has 36
  // characters, dashes included.
  const std::string thread = started.substr(started.find("thread_id") + 12, 36);
  testing::TempDir sessions;
  sessions.write(today() + "/rollout-" + thread + ".jsonl",
                 testing::readFile(testing::sourcePath("testing/fixtures/codex-session-resume-3.jsonl")));
  auto once = parser();
  // A thread's first turn has nothing before it, so its report is its own use and can serve as the
  // yardstick without a session file.
  const auto first = feed(once, {firstLine("codex-turn-resume-1.jsonl", "turn.completed")});
  auto third = parser(sessions.path());
  std::istringstream lines(testing::readFile(testing::sourcePath("testing/fixtures/codex-turn-resume-3.jsonl")));
  Signals signals;
  for (std::string line; std::getline(lines, line);)
    for (auto& s : third.consume(line)) signals.push_back(std::move(s));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(signals.empty());
  const TokenUsage expected = std::get<sig::Finished>(first.back())._0.usage;
  // Guards the comparison below, since two zero counts would be equal as well and prove nothing.
  EXPECT_GT(expected.total(), 0);
  EXPECT_EQ(std::get<sig::Finished>(signals.back())._0.usage, expected);
}

}  // namespace
}  // namespace kelvo
