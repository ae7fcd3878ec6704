/*
 * Checks the JSON coding by comparing exact text on the way out and whole values on the way back,
 * with small types that describe themselves to the coder. Enums supply a table, records list their
 * members in fields(), and the variant names its cases; those free functions sit beside the types
 * so that argument-dependent lookup can find them. Most tests go through json::encode and
 * json::decode, while the strictness test edits a parsed tree and passes it to json::fromValue.
 * The last tests cover typed ids, fixed strings and UTF-8 repair. No mutable state is shared, so
 * the order of tests is free.
 */
#include "KelvoCore/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "KelvoCore/brand.h"
#include "KelvoCore/utf8.h"

namespace kelvo {
namespace {

enum class Color { red, deepBlue };
constexpr EnumName<Color> kColorNames[] = {{Color::red, "red"}, {Color::deepBlue, "deep-blue"}};
constexpr auto enumNames(Color) { return std::span(kColorNames); }

// The numbers leave a gap, so the strictness test can pass 3: it lies between two valid values and
// a mere range check would let it through.
enum class Level { low = 1, high = 4 };
constexpr EnumInt<Level> kLevels[] = {{Level::low, 1}, {Level::high, 4}};
constexpr auto enumInts(Level) { return std::span(kLevels); }

struct Inner {
  std::string path;
  // Left out of the text when empty, not written as null: the second item of sample() becomes
  // {"path":"z"}.
  std::optional<double> at;
  static constexpr auto fields() { return std::tuple{field("path", &Inner::path), field("at", &Inner::at)}; }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
  AgentID id;
  int64_t count = 0;
  bool flag = false;
  Color color = Color::red;
  Level level = Level::low;
  std::optional<std::string> note;
  std::vector<Inner> items;
  // A map keyed by ids is written as a flat array of alternating keys and values, so a:1, b:2
  // becomes ["a",1,"b",2]; the string-keyed map below becomes an object.
  std::map<AgentID, int> byAgent;
  std::map<std::string, int> byName;
  // The order of this tuple is the order of keys in the text, so moving an entry breaks the exact
  // strings expected below.
  static constexpr auto fields() {
    return std::tuple{field("id", &Sample::id),         field("count", &Sample::count),
                      field("flag", &Sample::flag),     field("color", &Sample::color),
                      field("level", &Sample::level),   field("note", &Sample::note),
                      field("items", &Sample::items),   field("byAgent", &Sample::byAgent),
                      field("byName", &Sample::byName)};
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct Seen {
  AgentID _0;
  static constexpr auto fields() { return std::tuple{field("_0", &Seen::_0)}; }
  friend bool operator==(const Seen&, const Seen&) = default;
};
struct Closed {
  QuestionID _0;
  std::optional<std::string> answer;
  static constexpr auto fields() { return std::tuple{field("_0", &Closed::_0), field("answer", &Closed::answer)}; }
  friend bool operator==(const Closed&, const Closed&) = default;
};
// Even with no members this stays an object in the text, {"cleared":{}}, so a reader can treat it
// like the other cases.
struct Cleared {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const Cleared&, const Cleared&) = default;
};
using Ev = std::variant<Seen, Closed, Cleared>;
// Names go with the variant's alternatives by position, so both lists must change together: index
// 1 is Closed and is written as questionClosed.
constexpr std::array<std::string_view, 3> caseNames(Tag<Ev>) { return {"agentSeen", "questionClosed", "cleared"}; }

Sample sample() {
  Sample s;
  s.id = AgentID("a/1");
  s.count = 42;
  s.flag = true;
  s.color = Color::deepBlue;
  s.level = Level::high;
  s.items = {{"x/y", 1700000000.25}, {"z", std::nullopt}};
  // Given with b first to show that the text follows the map's sorted order, which starts with a.
  s.byAgent = {{AgentID("b"), 2}, {AgentID("a"), 1}};
  s.byName = {{"k", 3}};
  return s;
}

TEST(JSONCoding, RecordWritesDeclaredOrderOneLineAndRoundTrips) {
  auto text = json::encode(sample());
  EXPECT_EQ(text,
            R"({"id":"a/1","count":42,"flag":true,"color":"deep-blue","level":4,)"
            R"("items":[{"path":"x/y","at":1700000000.25},{"path":"z"}],)"
            R"("byAgent":["a",1,"b",2],"byName":{"k":3}})");
  EXPECT_EQ(json::decode<Sample>(text), sample());
}

TEST(JSONCoding, StrictReadsFailTheWholeValue) {
  const std::string good = json::encode(sample());
  struct Case {
    const char* what;
    const char* key;
    json::Value replacement;
  };
  // Several rows are near misses: 2.7 must not be cut to 2, "42" must not be parsed, and three
  // elements leave b without a value. The last row breaks an inner record to show that one bad
  // item fails the whole Sample. Value::array and Value::object name the kind outright, because
  // nlohmann takes a braced list of pairs led by strings for an object.
  const Case cases[] = {
      {"missing required", "count", json::Value()},
      {"bool as number", "flag", 1},
      {"fraction for integer", "count", 2.7},
      {"integer as string", "count", "42"},
      {"unknown raw text", "color", "green"},
      {"unknown raw integer", "level", 3},
      {"id not a string", "id", 7},
      {"odd keyed array", "byAgent", json::Value::array({"a", 1, "b"})},
      {"keyed map as object", "byAgent", json::Value::object({{"a", 1}})},
      {"nested wrong type", "items", json::Value::array({json::Value::object({{"path", 3}})})},
  };
  for (const auto& c : cases) {
    auto j = json::parse(good);
    // A null replacement is the sign to remove the key, so this table cannot express a null that
    // is present; that case follows the loop.
    if (c.replacement.is_null())
      j.erase(c.key);
    else
      j[c.key] = c.replacement;
    EXPECT_THROW(json::fromValue<Sample>(j), json::DecodeError) << c.what;
  }
  auto j = json::parse(good);
  j["count"] = nullptr;
  EXPECT_THROW(json::fromValue<Sample>(j), json::DecodeError) << "null for required";
}

TEST(JSONCoding, IntegerRanges) {
  // A cast would hide these: 4294967296 is 2^32 and wraps to 0 in 32 bits, and
  // 18446744073709551615 is 2^64 - 1 and turns into -1 as int64_t.
  EXPECT_THROW(json::decode<uint32_t>("-1"), json::DecodeError);
  EXPECT_THROW(json::decode<int32_t>("4294967296"), json::DecodeError);
  EXPECT_THROW(json::decode<int64_t>("18446744073709551615"), json::DecodeError);
  // The lowest int64_t has no positive counterpart, so reading the digits first and negating
  // afterwards would overflow.
  EXPECT_EQ(json::decode<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(json::decode<double>("5"), 5.0);
}

TEST(JSONCoding, OptionalNullReadsAbsentAndIsNotRewritten) {
  // The unknown key extra is ignored and the null note reads as empty. Neither is written again,
  // so the value survives a round trip here but the text does not.
  auto s = json::decode<Sample>(
      R"({"id":"","count":0,"flag":false,"color":"red","level":1,"note":null,"items":[],"byAgent":[],"byName":{},"extra":1})");
  EXPECT_FALSE(s.note.has_value());
  EXPECT_EQ(json::encode(s), R"({"id":"","count":0,"flag":false,"color":"red","level":1,"items":[],"byAgent":[],"byName":{}})");
}

TEST(JSONCoding, TaggedUnionCases) {
  EXPECT_EQ(json::encode(Ev{Seen{AgentID("a")}}), R"({"agentSeen":{"_0":"a"}})");
  EXPECT_EQ(json::encode(Ev{Closed{QuestionID("q"), std::nullopt}}), R"({"questionClosed":{"_0":"q"}})");
  EXPECT_EQ(json::encode(Ev{Closed{QuestionID("q"), "yes"}}), R"({"questionClosed":{"_0":"q","answer":"yes"}})");
  EXPECT_EQ(json::encode(Ev{Cleared{}}), R"({"cleared":{}})");

  struct Case {
    const char* text;
    std::optional<Ev> expected;  // nullopt: must fail
    // Set where the number of case names is wrong, which has a fixed message; other failures are
    // checked by exception type alone.
    bool caseCountError = false;
  };
  // An unknown name beside a known one does not count, so agentSeen with other decodes, while two
  // known names fail. A case without fields still needs an object, so null and 3 fail, yet a stray
  // key inside that object is ignored.
  const Case cases[] = {
      {R"({})", std::nullopt, true},
      {R"({"agentSeen":{"_0":"a"},"cleared":{}})", std::nullopt, true},
      {R"({"agentSeen":{"_0":"a"},"other":5})", Ev{Seen{AgentID("a")}}},
      {R"({"cleared":null})", std::nullopt},
      {R"({"cleared":3})", std::nullopt},
      {R"({"cleared":{"stray":1}})", Ev{Cleared{}}},
      {R"({"agentSeen":{}})", std::nullopt},
      {R"(["agentSeen"])", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(json::decode<Ev>(c.text), *c.expected) << c.text;
      continue;
    }
    // Caught by hand because the message is checked as well as the type. Getting past the decode
    // records a failure, and GoogleTest reports an exception of another type.
    try {
      json::decode<Ev>(c.text);
      ADD_FAILURE() << "decoded " << c.text;
    } catch (const json::DecodeError& e) {
      if (c.caseCountError) {
        EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.") << c.text;
      }
    }
  }
}

TEST(JSONCoding, DatesKeepQuarterSeconds) {
  auto inner = json::decode<Inner>(R"({"path":"p","at":1700000000.25})");
  EXPECT_EQ(*inner.at, 1700000000.25);
  EXPECT_EQ(json::encode(inner), R"({"path":"p","at":1700000000.25})");
  // Values such as 0.1 have no exact binary form, so they compare equal only if the writer gives
  // enough digits to find the same double again.
  for (double t : {0.1, 1e-9, 1765678901.123456, -3.5}) {
    Inner i{"p", t};
    EXPECT_EQ(json::decode<Inner>(json::encode(i)), i) << t;
  }
}

// JSON has no spelling for infinity or NaN. encode refuses them, whereas json::dump, tested below,
// follows nlohmann and writes NaN as null.
TEST(JSONCoding, NonFiniteRefusedAtEncode) {
  for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    EXPECT_THROW(json::encode(Inner{"p", bad}), json::EncodeError);
}

TEST(JSONCoding, SlashesUnescapedLineFeedsEscaped) {
  auto text = json::encode(Inner{"a/b\nc", std::nullopt});
  // In this raw string \n is a backslash and an n, while the input above holds a real line feed. A
  // bare one would cut the text in two for a reader that works line by line.
  EXPECT_EQ(text, R"({"path":"a/b\nc"})");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(json::decode<Inner>(text).path, "a/b\nc");
}

TEST(JSONCoding, InvalidUTF8IsReplacedNotThrown) {
  // 0xFF can start no sequence and 0xC3 lacks its second byte, so each turns into one U+FFFD, the
  // bytes EF BF BD.
  auto text = json::encode(Inner{"ok\xff\xc3", std::nullopt});
  EXPECT_EQ(json::decode<Inner>(text).path, "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The lines we write are the bytes nlohmann's serializer writes for the same
// value: stored journals, the app and the tests all read them.
TEST(JSONCoding, DumpWritesWhatNlohmannWrites) {
  // Built by a loop since it starts with a NUL byte, at which a plain C string would end.
  const std::string controls = [] {
    std::string s;
    for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
    return s + "\x7f\"\\/";
  }();
  // The length 10 keeps the text after the embedded NUL. The long mixed entry puts characters that
  // need escapes at offsets 37, 47 and 48, between plain runs.
  const std::vector<std::string> texts = {
      "", "plain", controls, std::string("nul\0inside", 10), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xE2\x80\xA8 line separator", std::string(37, 'x') + "\"" + std::string(9, 'y') + "\n\x1f" + std::string(15, 'z'),
      // ill-formed: a stray continuation, a cut sequence at the end and in
      // the middle, an overlong slash, a surrogate, beyond U+10FFFF
      "a\x80z", "end\xE2\x82", "mid\xE2\x82z", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF\xFE"};
  const std::vector<double> numbers = {0.0, -0.0, 1.0, 0.1, 1e20, 1e-7, 123456789.125, 1765862400.25, -3.5e300,
                                       std::numeric_limits<double>::quiet_NaN()};
  json::Value all = json::Value::object();
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const json::Value one(text);
    // In nlohmann's dump, -1 asks for one line without indentation, false leaves non-ASCII text as
    // it is, and replace puts U+FFFD for ill-formed bytes instead of throwing.
    EXPECT_EQ(json::dump(one), one.dump(-1, ' ', false, json::Value::error_handler_t::replace));
    // Using the text as a key too makes the last comparison cover the escaping of keys and of
    // nested values.
    all[text] = json::Value::array({one, json::Value::object({{"k", one}})});
  }
  for (double d : numbers) {
    const json::Value one(d);
    EXPECT_EQ(json::dump(one), one.dump(-1, ' ', false, json::Value::error_handler_t::replace)) << d;
    // The first push_back finds a null under the new key, which nlohmann turns into an array.
    all["numbers"].push_back(one);
  }
  all["ints"] = json::Value::array({0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()});
  all["others"] = json::Value::array({true, false, nullptr, json::Value::array(), json::Value::object()});
  EXPECT_EQ(json::dump(all), all.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

TEST(JSONCoding, EmptyIdMapAndSyntaxErrors) {
  // With no entries the map must keep its array form, since an object is refused when an id-keyed
  // map is read.
  EXPECT_EQ(json::encode(std::map<AgentID, int>{}), "[]");
  EXPECT_THROW(json::decode<Inner>("{\"path\":"), json::DecodeError);
  EXPECT_THROW(json::decode<Inner>(""), json::DecodeError);
}

TEST(TypedID, MakeIsLowerCaseVersion4) {
  auto a = AgentID::make(), b = AgentID::make();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    const auto& s = id.rawValue;
    ASSERT_EQ(s.size(), 36u);
    for (size_t i = 0; i < s.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(s[i], '-');
      else
        EXPECT_TRUE(std::isdigit(s[i]) || (s[i] >= 'a' && s[i] <= 'f')) << s;
    }
    // Offset 14 is the UUID version digit. Offset 19 carries the variant, whose top bits are 10,
    // which leaves 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
  }
}

TEST(TypedID, OrderEqualityHashAndCoding) {
  EXPECT_FALSE(AgentID("b") < AgentID("a"));
  EXPECT_TRUE(AgentID("") < AgentID("0"));
  EXPECT_EQ(AgentID("x"), AgentID("x"));
  EXPECT_EQ(std::hash<AgentID>{}(AgentID("x")), std::hash<AgentID>{}(AgentID("x")));
  EXPECT_EQ(AgentID("x").description(), "x");
  EXPECT_EQ(json::encode(AgentID("")), "\"\"");
  EXPECT_EQ(json::decode<AgentID>("\"\""), AgentID(""));
  EXPECT_THROW(json::decode<TurnID>("1"), json::DecodeError);
  // Both kinds of id are written as plain strings, so the compiler is what keeps an agent's id
  // from being passed as a turn's.
  static_assert(!std::is_convertible_v<AgentID, TurnID>);
  static_assert(!std::is_constructible_v<TurnID, AgentID>);
}

TEST(Brand, Constants) {
  EXPECT_EQ(Brand::name, "Orvane");
  EXPECT_EQ(Brand::bundlePrefix, "com.marlet.orvane");
  EXPECT_EQ(Brand::daemonLabel, "com.marlet.orvane.daemon");
  EXPECT_EQ(Brand::version, "1.2.1");
}

TEST(UTF8, SanitizeTable) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // Repair gives one mark per bad byte in these rows, not one per sequence: the three bytes of the
  // surrogate give three marks, and the cut pair E2 82 gives two.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R},          // overlong
      {"\xED\xA0\x80", R + R + R},  // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"a\xE2\x82", "a" + R + R},  // truncated at end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeUTF8(c.in), c.out) << c.in;
    // Text counts as valid just when repair would leave it unchanged, so comparing in with out
    // gives the expected answer without another column.
    EXPECT_EQ(isValidUTF8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace kelvo
