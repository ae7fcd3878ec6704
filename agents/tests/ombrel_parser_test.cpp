#include "agents/ombrel_parser.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Signals = std::vector<AgentSignal>;

const ModelID kRequested("ombrel-default");

Finish finish(TurnStatus status, std::string text) {
  return Finish{std::move(status), std::move(text), kRequested, {}, std::nullopt, std::nullopt, 0};
}

TEST(OmbrelParser, OnlyLongSessionIdsAreReportedWhileRunning) {
  struct Case {
    std::string line;
    Signals expected;
  };
  const Case cases[] = {
      {R"({"session_id":"omb_1234"})", {sig::Session{"omb_1234"}}},
      {R"({"sessionId":"omb_1234"})", {sig::Session{"omb_1234"}}},
      {R"({"id":"omb_1234"})", {sig::Session{"omb_1234"}}},
      {R"({"session_id":"abcdef"})", {}},
      {R"({"session_id":42,"sessionId":"omb_1234"})", {}},
      {R"({"sessionId":"omb_1234","session_id":null})", {}},
      {R"(["omb_1234"])", {}},
      {"session omb_1234", {}},
      {R"({"session_id":"omb_12)", {}},
  };
  for (const auto& c : cases) {
    OmbrelParser p(kRequested);
    EXPECT_EQ(p.consume(c.line), c.expected) << c.line;
  }
}

TEST(OmbrelParser, TheReplyIsBuiltAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Signals expected;
  };
  const Case cases[] = {
      {"a pretty-printed object is read whole",
       {"{", R"(  "session_id": "s1",)", R"(  "result": "All done.")", "}"},
       {sig::Session{"s1"}, sig::Finished{finish(TurnStatusSucceeded{}, "All done.")}}},
      {"JSON lines are read from the last line only",
       {R"({"session_id":"first-session","result":"early"})", R"({"output":"late","sessionId":"s2"})"},
       {sig::Session{"s2"}, sig::Finished{finish(TurnStatusSucceeded{}, "late")}}},
      {"the first present reply key decides; one that is not text keeps the raw output",
       {R"({"result":{"a":1},"text":"ignored"})"},
       {sig::Finished{finish(TurnStatusSucceeded{}, "{\"result\":{\"a\":1},\"text\":\"ignored\"}\n")}}},
      {"output that is not JSON is the reply, repaired",
       {"plain \xff answer", "second line"},
       {sig::Finished{finish(TurnStatusSucceeded{}, "plain \uFFFD answer\nsecond line\n")}}},
      {"a session id that is not text is none",
       {R"({"id":7,"message":"m"})"},
       {sig::Finished{finish(TurnStatusSucceeded{}, "m")}}},
      {"an empty session id is none",
       {R"({"session_id":"","message":"m"})"},
       {sig::Finished{finish(TurnStatusSucceeded{}, "m")}}},
      {"no output at all", {}, {sig::Finished{finish(TurnStatusSucceeded{}, "")}}},
  };
  for (const auto& c : cases) {
    OmbrelParser p(kRequested);
    for (const auto& line : c.lines) p.consume(line);
    EXPECT_EQ(p.end(0, "ignored on success"), c.expected) << c.name;
  }
}

TEST(OmbrelParser, AShortSessionIdIsReportedOnlyAtTheEnd) {
  OmbrelParser p(kRequested);
  EXPECT_EQ(p.consume(R"({"id":"s9","result":"ok"})"), Signals{});
  EXPECT_EQ(p.end(0, ""), (Signals{sig::Session{"s9"}, sig::Finished{finish(TurnStatusSucceeded{}, "ok")}}));
}

TEST(OmbrelParser, OnlyTheExitCodeDecidesAFailure) {
  struct Case {
    int exitCode;
    std::string tail;
    TurnStatus status;
  };
  const Case cases[] = {
      {1, "Error: quota exceeded\n", TurnStatusFailed{"Error: quota exceeded"}},
      {1, "Error: usage limit reached", TurnStatusFailed{"Error: usage limit reached"}},
      {2, "", TurnStatusFailed{"The agent quit with code 2 and gave no reason."}},
      {0, "Error: quota exceeded", TurnStatusSucceeded{}},
  };
  for (const auto& c : cases) {
    OmbrelParser p(kRequested);
    p.consume(R"({"result":"partial answer","is_error":true})");
    EXPECT_EQ(p.end(c.exitCode, c.tail), Signals{sig::Finished{finish(c.status, "partial answer")}}) << c.tail;
  }
}

// Nesting past the scanner's depth limit reads as text, not as a result.
TEST(OmbrelParser, DeeplyNestedOutputIsPlainText) {
  std::string deep = R"({"result":"deep","a":)";
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100001, '}');
  OmbrelParser p(kRequested);
  p.consume(deep);
  const auto signals = p.end(0, "");
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(std::get<sig::Finished>(signals[0])._0.text, deep + "\n");
}

}  // namespace
}  // namespace kelvo
