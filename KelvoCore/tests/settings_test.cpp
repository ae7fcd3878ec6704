#include "KelvoCore/settings.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

const char* kDefaultLine =
    R"({"privacyMode":false,"rulesText":"","rules":[],"disabledHarnesses":[],"apiKeyProviders":[],)"
    R"("planCapThreshold":0.95,"learnedRouting":true,"undoSeconds":2.0,"checkForUpdates":true,)"
    R"("hotKey":{"keyCode":49,"modifiers":2048,"display":"Alt+Space"},"servers":[],"strategy":"balanced"})";

TEST(Settings, DefaultsWriteTwelveKeysAndReadBack) {
  EXPECT_EQ(Settings::defaults(), Settings{});
  EXPECT_EQ(Settings::defaults().hotKey, HotKey::defaults());
  const auto line = json::encode(Settings::defaults());
  EXPECT_EQ(line, kDefaultLine);
  EXPECT_EQ(json::parse(line).size(), 12u);
  EXPECT_EQ(json::decode<Settings>(line), Settings::defaults());
}

TEST(Settings, MissingOrNullKeysTakeTheirDefaults) {
  for (const char* text : {R"({})", R"({"strategy":null,"undoSeconds":null})", R"({"defaultWorkspace":null})",
                           R"({"future":"key","hotKey":null,"rules":null})"})
    EXPECT_EQ(json::decode<Settings>(text), Settings::defaults()) << text;

  const auto s = json::decode<Settings>(R"({"privacyMode":true,"defaultWorkspace":"~/work","strategy":"best"})");
  Settings expected;
  expected.privacyMode = true;
  expected.defaultWorkspace = "~/work";
  expected.strategy = Strategy::best;
  EXPECT_EQ(s, expected);
}

TEST(Settings, PresentValuesAreStillStrict) {
  for (const char* text : {
           R"({"strategy":"fast"})",
           R"({"strategy":"Best"})",
           R"({"undoSeconds":"2"})",
           R"({"hotKey":{"keyCode":49}})",
           R"({"hotKey":{"keyCode":-1,"modifiers":0,"display":"x"}})",
           R"({"servers":[{"name":"box","host":"box"}]})",
           R"({"disabledHarnesses":["claude"]})",
           R"({"apiKeyProviders":"openai"})",
           R"({"rules":[{"id":"r"}]})",
           R"([])",
           R"(null)",
       })
    EXPECT_THROW(json::decode<Settings>(text), json::DecodeError) << text;
}

TEST(Settings, FullRoundTrip) {
  Settings s;
  s.privacyMode = true;
  s.rulesText = "use codex for tests";
  s.rules = {Rule{"r1", "use codex for tests", RuleCondition{{TaskKind::test}, {}, {}, {}, {}, {}},
                  {RulePrefer{Harness::codex}}}};
  s.disabledHarnesses = {Harness::grok, Harness::cursor};
  s.apiKeyProviders = {Provider::openrouter};
  s.planCapThreshold = 0.8;
  s.learnedRouting = false;
  s.undoSeconds = 5.25;
  s.defaultWorkspace = "/home/me/src";
  s.checkForUpdates = false;
  s.hotKey = HotKey{40, 256 | 2048, "Ctrl+Alt+K"};
  s.servers = {Server{"box", "me@box.lan", "~/src"}};
  s.strategy = Strategy::thrifty;
  EXPECT_EQ(json::decode<Settings>(json::encode(s)), s);
}

TEST(Strategy, RawValuesLabelsAndOrder) {
  const std::pair<const char*, const char*> rows[] = {{"thrifty", "Thrifty"}, {"balanced", "Balanced"}, {"best", "Best"}};
  ASSERT_EQ(allCases<Strategy>.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(json::rawName(allCases<Strategy>[i]), rows[i].first);
    EXPECT_EQ(label(allCases<Strategy>[i]), rows[i].second);
  }
  EXPECT_FALSE(json::fromRawName<Strategy>("Best"));
}

}  // namespace
}  // namespace kelvo
