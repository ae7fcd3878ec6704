#include "KelvoCore/routing_rules.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

Triage triage(TaskKind kind = TaskKind::feature, int64_t difficulty = 3, bool risky = false) {
  return Triage(kind, difficulty, risky, false, Triage::Source::heuristic);
}

// Sets ICU's default locale for one test and puts the previous one back.
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) : saved_(icu::Locale::getDefault()) { set(icu::Locale(name)); }
  ~LocaleScope() { set(saved_); }

 private:
  static void set(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(locale, status);
  }
  icu::Locale saved_;
};

TEST(RuleCondition, MatchesInOrderOfTests) {
  RuleCondition always;
  RuleCondition debugOrTest;
  debugOrTest.kinds = {TaskKind::debug, TaskKind::test};
  RuleCondition apiFolder;
  apiFolder.workspaceContains = "API";
  RuleCondition mentions;
  mentions.textContains = {"migration", "SCHEMA"};
  RuleCondition hard;
  hard.minDifficulty = 4;
  RuleCondition easy;
  easy.maxDifficulty = 2;
  RuleCondition impossible;
  impossible.minDifficulty = 4;
  impossible.maxDifficulty = 2;
  RuleCondition safeOnly;
  safeOnly.risky = false;
  RuleCondition riskyDebug = debugOrTest;
  riskyDebug.risky = true;

  const std::optional<std::string> noFolder;
  const std::optional<std::string> apiDir = "/home/u/code/api";
  struct Case {
    const char* what;
    const RuleCondition& cond;
    const char* text;
    const std::optional<std::string>& workspace;
    Triage triage;
    bool matches;
  };
  const Case cases[] = {
      {"always, no folder", always, "", noFolder, triage(), true},
      {"always, folder", always, "x", apiDir, triage(TaskKind::ops, 5, true), true},
      {"kind listed", debugOrTest, "", noFolder, triage(TaskKind::test), true},
      {"kind not listed", debugOrTest, "", noFolder, triage(TaskKind::docs), false},
      {"folder ignores case", apiFolder, "", apiDir, triage(), true},
      {"no folder never matches a folder test", apiFolder, "", noFolder, triage(), false},
      {"other folder", apiFolder, "", std::optional<std::string>("/home/u/web"), triage(), false},
      {"one text entry is enough", mentions, "Write the Schema change", noFolder, triage(), true},
      {"no text entry", mentions, "Rename a variable", noFolder, triage(), false},
      {"min difficulty inclusive", hard, "", noFolder, triage(TaskKind::feature, 4), true},
      {"below min", hard, "", noFolder, triage(TaskKind::feature, 3), false},
      {"max difficulty inclusive", easy, "", noFolder, triage(TaskKind::feature, 2), true},
      {"above max", easy, "", noFolder, triage(TaskKind::feature, 3), false},
      {"min 4 max 2 at 2", impossible, "", noFolder, triage(TaskKind::feature, 2), false},
      {"min 4 max 2 at 4", impossible, "", noFolder, triage(TaskKind::feature, 4), false},
      {"risky must equal", safeOnly, "", noFolder, triage(TaskKind::feature, 3, true), false},
      {"not risky equals false", safeOnly, "", noFolder, triage(), true},
      {"every part must hold", riskyDebug, "", noFolder, triage(TaskKind::debug, 3, false), false},
      {"every part holds", riskyDebug, "", noFolder, triage(TaskKind::debug, 3, true), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cond.matches(c.text, c.workspace, c.triage), c.matches) << c.what;
}

TEST(RuleCondition, CaselessContainmentFollowsTheLocale) {
  struct Case {
    const char* locale;
    const char* haystack;
    const char* needle;
    bool contains;
  };
  const Case cases[] = {
      {"en_US", "/srv/API-gateway", "api", true},
      {"en_US", "Update the STRASSE table", "straße", true},  // full folding
      {"en_US", "caf\u0065\u0301 menu", "CAF\u00C9", true},   // decomposed text, composed needle
      {"en_US", "caf\u00E9 menu", "cafe", false},             // an accent is not case
      {"en_US", "caf\u00E9", "e", false},                     // no match inside a letter
      {"en_US", "any text", "", true},
      {"en_US", "", "x", false},
      {"en_US", "invalid \xff bytes", "BYTES", true},
      {"tr_TR", "istanbul", "\u0130STANBUL", true},  // dotted capital I is i in Turkish
      {"en_US", "istanbul", "\u0130STANBUL", false},
      {"tr_TR", "/home/u/api", "API", false},  // capital I is dotless in Turkish
      {"tr_TR", "/home/u/ap\u0131", "API", true},
  };
  for (const auto& c : cases) {
    LocaleScope scope(c.locale);
    RuleCondition cond;
    cond.textContains = {c.needle};
    EXPECT_EQ(cond.matches(c.haystack, std::nullopt, triage()), c.contains) << c.locale << " " << c.haystack;
    RuleCondition folder;
    folder.workspaceContains = c.needle;
    EXPECT_EQ(folder.matches("", std::string(c.haystack), triage()), c.contains) << c.locale << " " << c.haystack;
  }
}

TEST(RuleCondition, IsAlwaysOnlyWithoutAnyPart) {
  EXPECT_TRUE(RuleCondition{}.isAlways());
  const std::function<void(RuleCondition&)> parts[] = {
      [](RuleCondition& c) { c.kinds = {TaskKind::ops}; },
      [](RuleCondition& c) { c.workspaceContains = ""; },
      [](RuleCondition& c) { c.textContains = {"x"}; },
      [](RuleCondition& c) { c.minDifficulty = 1; },
      [](RuleCondition& c) { c.maxDifficulty = 5; },
      [](RuleCondition& c) { c.risky = false; },
  };
  for (const auto& set : parts) {
    RuleCondition c;
    set(c);
    EXPECT_FALSE(c.isAlways()) << json::encode(c);
  }
}

TEST(RuleAction, CasesCodeTheirPayloadUnderUnderscoreZero) {
  struct Row {
    RuleAction action;
    const char* json;
  };
  const Row rows[] = {
      {RulePrefer{Harness::codex}, R"({"prefer":{"_0":"codex"}})"},
      {RuleAvoid{Harness::cursor}, R"({"avoid":{"_0":"cursor"}})"},
      {RuleRequire{Harness::claudeCode}, R"({"require":{"_0":"claude-code"}})"},
      {RuleUseModel{ModelID("gpt-6.1-sol")}, R"({"useModel":{"_0":"gpt-6.1-sol"}})"},
      {RuleMinTier{Tier::strong}, R"({"minTier":{"_0":3}})"},
      {RuleMaxTier{Tier::economy}, R"({"maxTier":{"_0":1}})"},
      {RuleEffort{Effort::xhigh}, R"({"effort":{"_0":"xhigh"}})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(json::encode(r.action), r.json);
    EXPECT_EQ(json::decode<RuleAction>(r.json), r.action) << r.json;
  }
  // Same payload, different case.
  EXPECT_NE(RuleAction{RulePrefer{Harness::codex}}, RuleAction{RuleAvoid{Harness::codex}});
  for (const char* bad : {R"({"minTier":{"_0":"strong"}})", R"({"prefer":{"_0":"claude"}})", R"({"prefer":{}})",
                          R"({"prefer":{"_0":"codex"},"avoid":{"_0":"codex"}})"})
    EXPECT_THROW(json::decode<RuleAction>(bad), json::DecodeError) << bad;
}

TEST(Rule, GoldenLineAndRequiredKeys) {
  RuleCondition when;
  when.kinds = {TaskKind::debug};
  when.workspaceContains = "api";
  when.minDifficulty = 3;
  const Rule rule{"r-1", "prefer codex for hard debugging in api", when,
                  {RulePrefer{Harness::codex}, RuleEffort{Effort::high}}};
  const char* golden =
      R"({"id":"r-1","source":"prefer codex for hard debugging in api",)"
      R"("when":{"kinds":["debug"],"workspaceContains":"api","textContains":[],"minDifficulty":3},)"
      R"("then":[{"prefer":{"_0":"codex"}},{"effort":{"_0":"high"}}]})";
  EXPECT_EQ(json::encode(rule), golden);
  EXPECT_EQ(json::decode<Rule>(golden), rule);

  EXPECT_EQ(json::decode<RuleCondition>(R"({"kinds":[],"textContains":[]})"), RuleCondition{});
  for (const char* bad : {R"({"textContains":[]})", R"({"kinds":[]})", R"({"kinds":[],"textContains":[],"risky":1})"})
    EXPECT_THROW(json::decode<RuleCondition>(bad), json::DecodeError) << bad;
  const auto full = json::parse(golden);
  for (const char* key : {"id", "source", "when", "then"}) {
    auto j = full;
    j.erase(key);
    EXPECT_THROW(json::fromValue<Rule>(j), json::DecodeError) << key;
  }
}

}  // namespace
}  // namespace kelvo
