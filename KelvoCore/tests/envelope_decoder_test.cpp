/*
 * Holds the ways of reading a journal line to one another. decodeTree() sets the reference,
 * decode() must agree with it on every line of the table, and decodeFast() must agree whenever it
 * gives a definite verdict. Most rows are one valid line with a single piece changed, so a failure
 * points at that piece. One decoder serves the whole table, so a refused line must leave nothing
 * behind that affects the next.
 */
#include "KelvoCore/envelope_decoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

using namespace std::string_literals;

// The pieces the table swaps out, such as "seq":3, "a1" and the time, occur once each here, so a
// replacement lands where it is meant to.
const std::string kStarted = R"({"seq":3,"at":1700000002.25,"event":{"turnStarted":{"agent":"a1","turn":"t1"}}})";

// Changes the first match only. The text in from must occur: otherwise find() gives npos and
// replace() throws std::out_of_range.
std::string replaced(std::string line, const std::string& from, const std::string& to) {
  line.replace(line.find(from), from.size(), to);
  return line;
}

// Lines where the two JSON libraries could part: replay must keep exactly
// the lines the nlohmann path reads, as it reads them, and what simdjson
// reads itself must be the same envelope.
TEST(EnvelopeDecoder, ReplayReadsEveryLineAsTheNlohmannPathDoes) {
  struct Case {
    const char* what;
    // A std::string because some lines contain NUL bytes. The s suffix in the table keeps what
    // follows a NUL, where a plain literal would be cut short.
    std::string line;
    // What decodeTree() must do; the other readers are compared with its result. For a doubled key
    // the last one counts: seq 3 then 4 reads, 3 then null does not, and 1.5 then 1 does.
    bool reads;
  };
  // Leaves out filesChanged and permissionDenials, which an outcome may lack. The table also
  // removes durationMs, with its comma so the JSON stays valid, and expects that line to be
  // refused.
  const std::string ended =
      R"({"seq":4,"at":5,"event":{"turnEnded":{"agent":"a1","turn":"t1","outcome":{"status":{"succeeded":{}},)"
      R"("summary":{"raw":"done"},"model":"m","usage":{"input":1,"output":2,"cacheRead":0,"cacheWrite":0},)"
      R"("durationMs":7}}}})";
  // 3000 nested arrays under an unknown key must be skipped, not refused, so nesting depth must
  // not decide whether a line reads.
  std::string deep = std::string(3000, '[') + std::string(3000, ']');
  // The number rows sit at the edges of the types. 9223372036854775808 is one past the largest
  // int64_t and is refused, while its negative is the smallest and reads. 1e400 is beyond a double
  // and is refused, but 4.9e-330, too small for one, still reads.
  const Case cases[] = {
      {"plain", kStarted, true},
      {"fraction for an integer", replaced(kStarted, "\"seq\":3", "\"seq\":3.0"), false},
      {"exponent for an integer", replaced(kStarted, "\"seq\":3", "\"seq\":3e0"), false},
      {"integer as text", replaced(kStarted, "\"seq\":3", "\"seq\":\"3\""), false},
      {"minus zero integer", replaced(kStarted, "\"seq\":3", "\"seq\":-0"), true},
      {"minus zero time", replaced(kStarted, "1700000002.25", "-0"), true},
      {"minus zero point zero time", replaced(kStarted, "1700000002.25", "-0.0"), true},
      {"whole number time", replaced(kStarted, "1700000002.25", "1700000002"), true},
      {"huge whole time", replaced(kStarted, "1700000002.25", "184467440737095516160"), true},
      {"tiny time", replaced(kStarted, "1700000002.25", "4.9e-330"), true},
      {"time out of range", replaced(kStarted, "1700000002.25", "1e400"), false},
      {"seq past 64 bits", replaced(kStarted, "\"seq\":3", "\"seq\":9223372036854775808"), false},
      {"smallest seq", replaced(kStarted, "\"seq\":3", "\"seq\":-9223372036854775808"), true},
      {"key given twice", replaced(kStarted, "\"seq\":3", "\"seq\":3,\"seq\":4"), true},
      {"key given twice, last null", replaced(kStarted, "\"seq\":3", "\"seq\":3,\"seq\":null"), false},
      {"case given twice", replaced(kStarted, "{\"turnStarted\"", "{\"turnStarted\":{},\"turnStarted\""), true},
      {"two cases", replaced(kStarted, "{\"turnStarted\"", "{\"agentSeen\":{\"_0\":\"a\"},\"turnStarted\""), false},
      {"no case", R"({"seq":3,"at":1,"event":{"later":{}}})", false},
      {"case not an object", R"({"seq":3,"at":1,"event":{"turnStarted":[]}})", false},
      {"missing key", R"({"seq":3,"event":{"agentSeen":{"_0":"a"}}})", false},
      {"null required", R"({"seq":3,"at":null,"event":{"agentSeen":{"_0":"a"}}})", false},
      {"unknown keys of every kind", replaced(kStarted, "\"seq\":3", R"("x":[1,{"y":null}],"seq":3,"z":"\u00e9")"),
       true},
      {"deep unknown value", replaced(kStarted, "\"seq\":3", "\"x\":" + deep + ",\"seq\":3"), true},
      {"escaped key", replaced(kStarted, "\"seq\"", R"("se\u0071")"), true},
      {"escaped NUL in text", replaced(kStarted, "\"a1\"", R"("a\u00001")"), true},
      {"surrogate pair", replaced(kStarted, "\"a1\"", R"("\ud83d\ude00")"), true},
      {"lone high surrogate", replaced(kStarted, "\"a1\"", R"("\ud83d")"), false},
      {"lone low surrogate", replaced(kStarted, "\"a1\"", R"("\ude00")"), false},
      {"invalid UTF-8", replaced(kStarted, "\"a1\"", "\"a\xff\""), false},
      {"raw control character", replaced(kStarted, "\"a1\"", "\"a\t1\""), false},
      {"NUL after the value", kStarted + '\0' + kStarted, false},
      {"NUL inside text", replaced(kStarted, "\"a1\"", "\"a\0"s + "1\""), false},
      {"NUL between tokens", replaced(kStarted, "\"seq\":3", "\"seq\":\0"s + "3"), false},
      {"NUL after a number", replaced(kStarted, "\"seq\":3", "\"seq\":3\0"s), false},
      {"NUL after true", R"({"seq":1,"at":1,"event":{"agentSeen":{"_0":"a"}},"x":true)"s + '\0' + "}", false},
      {"NUL inside a key", replaced(kStarted, "\"seq\"", "\"s\0"s + "eq\""), false},
      {"NUL at the end", kStarted + '\0', false},
      {"text after the value", kStarted + " x", false},
      {"torn", kStarted.substr(0, kStarted.size() - 3), false},
      {"not an object", "[1]", false},
      {"settings take defaults", R"({"seq":1,"at":1,"event":{"settingsChanged":{"_0":{}}}})", true},
      {"settings keep strict members", R"({"seq":1,"at":1,"event":{"settingsChanged":{"_0":{"hotKey":{}}}}})", false},
      {"outcome without its lenient counts", ended, true},
      {"outcome without a required key", replaced(ended, ",\"durationMs\":7", ""), false},
      {"optional null", R"({"seq":1,"at":1,"event":{"questionClosed":{"_0":"q","answer":null}}})", true},
      {"unknown key holding anything", R"({"seq":1,"at":1,"event":{"agentSeen":{"_0":"a"}},"x":["a"]})", true},
      {"a refused member a later one of its name replaces",
       R"({"seq":1.5,"seq":1,"at":1,"event":{"agentSeen":{"_0":"a"}}})", true},
  };
  EnvelopeDecoder decoder;
  for (const auto& c : cases) {
    const auto tree = EnvelopeDecoder::decodeTree(c.line);
    EXPECT_EQ(tree.has_value(), c.reads) << c.what;
    const auto replayed = decoder.decode(c.line);
    // Must stop the test on a mismatch, because replayed is dereferenced below whenever tree holds
    // a value.
    ASSERT_EQ(replayed.has_value(), tree.has_value()) << c.what;
    if (tree) {
      EXPECT_EQ(*replayed, *tree) << c.what;
      // The == above treats -0.0 and 0.0 as equal, so the sign from the minus zero rows needs its
      // own check.
      EXPECT_EQ(std::signbit(replayed->at), std::signbit(tree->at)) << c.what;
    }
    Envelope fast;
    const auto verdict = decoder.decodeFast(c.line, fast);
    // Any verdict other than read or refused asks nothing more of the fast path; decode() has
    // already been held to the right result above.
    if (verdict == EnvelopeDecoder::Fast::read) {
      ASSERT_TRUE(tree) << c.what;
      EXPECT_EQ(json::encode(fast), json::encode(*tree)) << c.what;
    }
    if (verdict == EnvelopeDecoder::Fast::refused) {
      EXPECT_FALSE(tree) << c.what;
    }
  }
}

// The journal's own lines never need the nlohmann path.
TEST(EnvelopeDecoder, WrittenLinesReadWithoutFallingBack) {
  EnvelopeDecoder decoder;
  // Zero, an ordinary time, a very large value and 5e-324, the smallest positive double, cover the
  // range of exponents.
  for (double at : {0.0, 1700000002.25, 1e300, 5e-324}) {
    // The newline in the turn ID has to be written as an escape, so the fast path must also undo
    // escapes.
    const std::string line = json::encode(Envelope{7, at, EventTurnStarted{AgentID("a/1"), TurnID("t\n1")}});
    Envelope fast;
    ASSERT_EQ(decoder.decodeFast(line, fast), EnvelopeDecoder::Fast::read) << line;
    // Getting the same text back shows that neither the escaped text nor any digit of the time was
    // lost.
    EXPECT_EQ(json::encode(fast), line);
  }
}

}  // namespace
}  // namespace kelvo
