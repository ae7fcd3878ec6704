#include "KelvoCore/text.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvo::text {
namespace {

TEST(Characters, CountsUserPerceivedCharacters) {
  struct Case {
    std::string s;
    size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\r\nb", 3},                                // CR LF is one character
      {"a\n\rb", 4},                                // LF CR is two
      {"e\u0301", 1},                               // combining accent
      {"\U0001F44D\U0001F3FD", 1},                  // emoji with skin tone
      {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},  // two flags
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // family joined by ZWJ
      {"\u1100\u1161\u11A8", 1},                    // Hangul jamo forming one syllable
      {"\xE2\x82", 1},                              // a cut sequence still counts as something
  };
  for (const Case& c : cases) EXPECT_EQ(characterCount(c.s), c.count) << c.s;
}

TEST(Characters, CountStopsEarlyAndPrefixCutsWholeCharacters) {
  EXPECT_EQ(characterCount("abcdef", 3), 3u);
  EXPECT_EQ(characterCount("ab", 3), 2u);
  EXPECT_EQ(prefixCharacters("he\u0301llo", 2), "he\u0301");
  EXPECT_EQ(prefixCharacters("a\r\nb", 2), "a\r\n");
  EXPECT_EQ(prefixCharacters("abc", 0), "");
  EXPECT_EQ(prefixCharacters("abc", 9), "abc");
  std::vector<std::string> seen;
  forEachCharacter("x\U0001F44D\U0001F3FDy", [&](std::string_view c) {
    seen.emplace_back(c);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "\U0001F44D\U0001F3FD"}));
}

TEST(Case, MapsWithUnicodeRules) {
  EXPECT_EQ(lowercased("Hello WORLD"), "hello world");
  EXPECT_EQ(lowercased("\u00C0\u00C9\u00CE \u0416"), "\u00E0\u00E9\u00EE \u0436");
  EXPECT_EQ(uppercased("stra\u00DFe"), "STRASSE");
  EXPECT_EQ(upperFirst("\u00E9t\u00E9"), "\u00C9t\u00E9");
  EXPECT_EQ(upperFirst("\u00DFx"), "SSx");
  EXPECT_EQ(upperFirst(""), "");

  EXPECT_TRUE(equalsIgnoringCase("App.ts", "app.TS"));
  EXPECT_TRUE(equalsIgnoringCase("Stra\u00DFe", "STRASSE"));
  EXPECT_FALSE(equalsIgnoringCase("a", "b"));
  EXPECT_TRUE(containsIgnoringCase("The Fix For API", "fix for api"));
  EXPECT_FALSE(containsIgnoringCase("prefix", "fixes"));
}

TEST(Classes, FollowUnicodeProperties) {
  struct Case {
    char32_t c;
    bool letter, number, space, lineBreak;
  };
  const Case cases[] = {
      {U'a', true, false, false, false},       {U'\u0436', true, false, false, false},
      {U'\u4E2D', true, false, false, false},  {U'_', false, false, false, false},
      {U'7', false, true, false, false},       {U'\u215A', false, true, false, false},  // ⅚
      {U'\u0E52', false, true, false, false},  // Thai two
      {U' ', false, false, true, false},       {U'\t', false, false, true, false},
      {U'\u00A0', false, false, true, false},  {U'\u3000', false, false, true, false},
      {U'\n', false, false, false, true},      {U'\r', false, false, false, true},
      {U'\u0085', false, false, false, true},  {U'\u2028', false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(isLetter(c.c), c.letter);
    EXPECT_EQ(isNumber(c.c), c.number);
    EXPECT_EQ(isWhiteSpace(c.c), c.space);
    EXPECT_EQ(isLineBreak(c.c), c.lineBreak);
    EXPECT_EQ(isWhiteSpaceOrLineBreak(c.c), c.space || c.lineBreak);
  }
}

TEST(Trim, WhiteSpaceAndLineBreaksAreDifferentHelpers) {
  EXPECT_EQ(trimmed(" \t\u00A0hi there\n\u2028\r\n"), "hi there");
  EXPECT_EQ(trimmed("\n\n"), "");
  EXPECT_EQ(trimmedWhiteSpace("\u3000 hi\t"), "hi");
  EXPECT_EQ(trimmedWhiteSpace("\n hi \n"), "\n hi \n");
  EXPECT_EQ(trimmedOf("`\"app.ts\"` ", "`\"' "), "app.ts");
  EXPECT_EQ(trimmedOf("///", "/"), "");
}

TEST(Lines, SplitAtEveryLineBreakAndDropEmptyOnes) {
  EXPECT_EQ(lines("a\nb\r\nc\u2028d\u2029e\x0B" "f\n\n"),
            (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(lines("  \nx"), (std::vector<std::string_view>{"  ", "x"}));
  EXPECT_TRUE(lines("").empty());
}

TEST(Encoding, ConvertsBothWaysAndReplacesWhatIsBroken) {
  std::string s = "a\u00E9\u4E2D\U0001F600";
  EXPECT_EQ(toUTF16(s), u"a\u00E9\u4E2D\U0001F600");
  EXPECT_EQ(toUTF8(toUTF16(s)), s);
  EXPECT_EQ(toUTF16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(toUTF8(std::u16string(u"x") + char16_t(0xD800) + u"y"), "x\uFFFDy");
  // "ab😀cd": the emoji takes two code units.
  std::string t = "ab\U0001F600cd";
  EXPECT_EQ(lastUTF16Units(t, t.size(), 3), "cd");
  EXPECT_EQ(lastUTF16Units(t, t.size(), 4), "\U0001F600cd");
  EXPECT_EQ(lastUTF16Units(t, 2, 16), "ab");
}

TEST(Regex, ReportsMatchesInBytesAndCodeUnits) {
  Regex word(R"(\b(\w+)(?:-(\d+))?\b)");
  std::string s = "h\u00E9llo \U0001F600 w\u00F6rld-42";
  auto all = word.findAll(s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].str(s), "h\u00E9llo");
  EXPECT_EQ(all[0].begin16, 0u);
  EXPECT_EQ(all[0].end16, 5u);
  EXPECT_FALSE(all[0].groups[2].found());
  EXPECT_EQ(all[1].str(s), "w\u00F6rld-42");
  EXPECT_EQ(all[1].str(s, 2), "42");
  EXPECT_EQ(all[1].begin16, 9u);  // after "héllo", a space, the emoji's two units and a space
  EXPECT_EQ(all[1].whole().begin, s.find("w\u00F6"));
  EXPECT_EQ(word.findAll(s, 1).size(), 1u);
}

TEST(Regex, FollowsIcuSyntax) {
  struct Case {
    std::string pattern, text;
    bool found;
  };
  const Case cases[] = {
      {"(?i)bearer", "BEARER x", true},
      {"bearer", "BEARER x", false},
      {R"(\bfix\b)", "fix it", true},
      {R"(\bfix\b)", "prefix fixing", false},
      {R"(\bcaf\u00E9\b)", "un caf\u00E9 noir", true},  // Unicode word characters
      {R"((?<=\$)\d+)", "cost $12", true},
      {R"(\d+(?= ms))", "took 12 s", false},
      {R"([\p{L}]+)", "\u0436\u0437", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Regex(c.pattern).search(c.text), c.found) << c.pattern;
}

TEST(Regex, ReplacesWithTemplates) {
  Regex pair(R"((\w+)@(\w+))");
  EXPECT_EQ(pair.replaceAll("me@host and you@there", "$2 has $1"), "host has me and there has you");
  EXPECT_EQ(pair.replaceAll("a@b", "\\$1"), "$1");
  EXPECT_EQ(pair.replaceAll("nothing here", "$1"), "nothing here");
  EXPECT_EQ(Regex("\u00E9").replaceAll("caf\u00E9 \U0001F600 \u00E9", "e"), "cafe \U0001F600 e");
}

TEST(Regex, EscapedLiteralMatchesItselfOnly) {
  std::string literal = R"(a.b*c+d?(e)[f]{g}|h^i$j\k/l-m#n&o~p)";
  Regex r("^" + Regex::escaped(literal) + "$");
  EXPECT_TRUE(r.search(literal));
  EXPECT_FALSE(r.search("aXb*c+d?(e)[f]{g}|h^i$j\\k/l-m#n&o~p"));
}

TEST(Regex, InvalidPatternsAreRefused) {
  EXPECT_FALSE(Regex::compile("(unclosed").has_value());
  EXPECT_TRUE(Regex::compile("fine").has_value());
  EXPECT_THROW(Regex("[z-a]"), std::logic_error);
}

// Nested quantifiers backtrack exponentially on a run of "a" without "b":
// the work limit stops the search and each operation says what it means.
TEST(Regex, WorkLimitStopsRunawaySearch) {
  Regex runaway("x|(a+)+b");
  std::string s = "x x " + std::string(40, 'a');
  EXPECT_FALSE(runaway.forEach(s, [](const Match&) { return true; }));
  EXPECT_EQ(runaway.findAll(s).size(), 2u);
  EXPECT_EQ(runaway.replaceAll(s, "y"), "y y " + std::string(40, 'a'));

  std::u16string wide = toUTF16(s);
  Replaced16 r = runaway.replaceAll16(wide, u"y");
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.text, u"y y");
  EXPECT_EQ(r.restFrom, 3u);

  Replaced16 none = Regex("q").replaceAll16(wide, u"y");
  EXPECT_TRUE(none.unchanged);
  EXPECT_TRUE(none.complete);
}

TEST(Regex, SharedPatternAndCharacterRulesServeThreadsAtOnce) {
  static const Regex shared(R"(\b\w+\.ts\b)");
  std::string s;
  for (int i = 0; i < 200; ++i) s += "file" + std::to_string(i) + ".ts e\u0301 ";
  const size_t matches = shared.findAll(s).size(), characters = characterCount(s);
  std::vector<int> wrong(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        wrong[t] += shared.findAll(s).size() != matches || characterCount(s) != characters;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(matches, 200u);
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kelvo::text
