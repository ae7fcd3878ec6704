#include "agents/json_scan.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/component.h"

namespace kelvo {
namespace {

// The scan takes what a JSON reader takes, apart from the two repairs.
bool scanTakes(const std::string& text) { return json_scan::members(text).has_value(); }
bool readerTakes(const std::string& text) {
  return nlohmann::json::accept(text) && nlohmann::json::parse(text).is_object();
}

TEST(JsonScan, TakesExactlyTheObjectsAReaderTakes) {
  const std::string cases[] = {
      R"({})", R"( {"a":1} )", R"({"a":[1,2,{"b":null}],"c":"x\"\\\/\b\f\n\r\t\u00e9"})",
      R"({"n":[0,-0,1.5,-2e10,3E+2,4e-1]})", R"({"t":true,"f":false})",
      R"({"a":1,})", R"({"a" 1})", R"({a:1})", R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":-})",
      R"({"a":1e})", R"({"a":tru})", R"({"a":"\x"})", R"({"a":"\u12g4"})", "{\"a\":\"tab\there\"}",
      R"({"a":[1,]})", R"({"a":[1 2]})", R"({"a":1}})", R"({"a":1} x)", R"([1])", R"("s")", "", "{",
      R"({"a":{"b":[}]}})", R"({"a":1}{})", R"({"a":NaN})", R"({"a":Infinity})",
  };
  for (const auto& c : cases) EXPECT_EQ(scanTakes(c), readerTakes(c)) << c;
}

// Every cut of a recorded line, and every byte of a short one replaced by a
// character that matters to the grammar.
TEST(JsonScan, AgreesWithAReaderOnDamagedLines) {
  std::ifstream in(testing::sourcePath("testing/fixtures/claude-turn-write-allowed.jsonl"));
  ASSERT_TRUE(in);
  std::string line;
  for (std::string next; std::getline(in, next);)
    if (next.find("\"tool_use\"") != std::string::npos) line = next;
  ASSERT_FALSE(line.empty());
  for (size_t cut = 0; cut <= line.size(); ++cut) {
    const std::string prefix = line.substr(0, cut);
    ASSERT_EQ(scanTakes(prefix), readerTakes(prefix)) << prefix;
  }
  const std::string small = R"({"type":"user","content":[{"is_error":true,"n":-1.5e3,"s":"a\"b"}],"x":null})";
  for (size_t at = 0; at < small.size(); ++at)
    for (char c : std::string("{}[],:\"\\ 0-.eatn")) {
      std::string damaged = small;
      damaged[at] = c;
      ASSERT_EQ(scanTakes(damaged), readerTakes(damaged)) << damaged;
    }
}

TEST(JsonScan, DeepNestingIsRefusedRatherThanFollowed) {
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(json_scan::members(deep));
  const std::string fine = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_TRUE(json_scan::members(fine));
}

TEST(JsonScan, MembersAndStrings) {
  auto members = json_scan::members(R"({"type":"a","t\u0079pe":"b","n":{"x":[1]},"s":"caf\u00e9 \ud83d"})");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ(json_scan::find(*members, "type"), R"("b")") << "the last of repeated keys, escapes decoded";
  EXPECT_EQ(json_scan::find(*members, "n"), R"({"x":[1]})");
  EXPECT_EQ(json_scan::find(*members, "missing"), "");
  EXPECT_EQ(json_scan::string(json_scan::find(*members, "s")), "café \uFFFD");
  EXPECT_EQ(json_scan::string(json_scan::find(*members, "n")), std::nullopt);
  EXPECT_EQ(json_scan::string("\"bad \xff\""), "bad \uFFFD");
  auto elements = json_scan::elements(R"( [1, "two", {"3":3}] )");
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::string_view>{"1", R"("two")", R"({"3":3})"}));
}

TEST(JsonScan, ObjectsReadsAListOfObjectsOnly) {
  struct Case {
    std::string in;
    std::optional<std::vector<size_t>> sizes;  // members per element
  };
  const Case cases[] = {
      {"[]", std::vector<size_t>{}},
      {R"( [ {} , {"a":1,"b":[{}]} ] )", std::vector<size_t>{0, 2}},
      {R"([{"a":1},2])", std::nullopt},
      {R"([{"a":1},])", std::nullopt},
      {R"([{"a":}])", std::nullopt},
      {R"([{}] x)", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"(["{}"])", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto objects = json_scan::objects(c.in);
    ASSERT_EQ(objects.has_value(), c.sizes.has_value()) << c.in;
    if (!objects) continue;
    std::vector<size_t> sizes;
    for (const auto& o : *objects) sizes.push_back(o.size());
    EXPECT_EQ(sizes, *c.sizes) << c.in;
  }
  const auto read = json_scan::objects(R"([{"k":"v","n":2}])");
  ASSERT_TRUE(read);
  EXPECT_EQ(json_scan::find(read->front(), "n"), "2");
}

// Strings with escapes are decoded by hand; what a JSON parser would make
// of them, with lone surrogates and bad bytes repaired, is the measure.
TEST(JsonScan, StringEscapes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {R"("a\nb\t\"q\"\\\/")", "a\nb\t\"q\"\\/"},
      {R"("\u00e9\u4F60\ud83d\ude00")", "\u00E9\u4F60\U0001F600"},
      {R"("x\ud83d")", "x\uFFFD"},                  // a high half alone
      {R"("\ude00y")", "\uFFFDy"},                  // a low half alone
      {R"("\ud83d\u0041")", "\uFFFDA"},            // a high half before no low one
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\\n\xff\"", "\n\uFFFD"},
      {R"("\x")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\uZZZZ")", std::nullopt},
      {"\"a\\n\x01\"", std::nullopt},             // a raw control character
      {R"("a\n"b")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_scan::string(c.in), c.out) << c.in;
}

// A pruned object is the whole parse with only the keys read, wherever the
// text has white space around it and whichever way a key is spelled.
TEST(JsonScan, PrunedKeepsWhatTheWholeParseHoldsOfItsKeys) {
  const std::string cases[] = {
      R"({"type":1,"x":2})",
      R"( {"type":1} )",
      "\n\t{\"type\":\"a\"}\r\n",
      R"({"type":1,"type":2})",
      R"({"typ\u0065":1,"x":[1]})",
      R"( [1,2] )",
      R"( "s" )",
      R"({"type":1e400})",
      "  ",
      "",
  };
  for (const std::string& c : cases) {
    const json::Value whole = json_scan::parse(c);
    if (whole.is_discarded()) {
      EXPECT_TRUE(json_scan::pruned(c, {"type"}).is_discarded()) << c;
      continue;
    }
    json::Value expected = whole;
    if (whole.is_object()) {
      expected = json::Value::object();
      if (whole.contains("type")) expected["type"] = whole["type"];
    }
    EXPECT_EQ(json_scan::pruned(c, {"type"}), expected) << c;
  }
}

}  // namespace
}  // namespace kelvo
