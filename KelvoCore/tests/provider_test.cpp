#include "KelvoCore/provider.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

TEST(Provider, TableAndRawValues) {
  struct Row {
    Provider p;
    const char* raw;
    const char* display;
    size_t hostCount;
  };
  const Row rows[] = {
      {Provider::anthropic, "anthropic", "Anthropic", 1}, {Provider::openai, "openai", "OpenAI", 4},
      {Provider::cursor, "cursor", "Cursor", 3},          {Provider::github, "github", "GitHub", 3},
      {Provider::google, "google", "Google", 1},          {Provider::xai, "xai", "xAI", 3},
      {Provider::openrouter, "openrouter", "OpenRouter", 1}, {Provider::ollama, "ollama", "Ollama", 2},
      {Provider::ombrel, "ombrel", "Ombrel", 2},
  };
  ASSERT_EQ(allCases<Provider>.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(allCases<Provider>[i], r.p) << r.raw;
    EXPECT_EQ(json::rawName(r.p), r.raw);
    EXPECT_EQ(json::fromRawName<Provider>(r.raw), r.p);
    EXPECT_EQ(displayName(r.p), r.display);
    EXPECT_EQ(hosts(r.p).size(), r.hostCount) << r.raw;
    for (auto host : hosts(r.p)) {
      EXPECT_EQ(host.find_first_of(":/ "), std::string_view::npos) << host;
      EXPECT_FALSE(host.empty());
    }
  }
  EXPECT_EQ(hosts(Provider::ollama)[0], "127.0.0.1");
  EXPECT_EQ(hosts(Provider::ollama)[1], "localhost");
}

TEST(Harness, TableAndRawValues) {
  struct Row {
    Harness h;
    const char* raw;
    const char* display;
    const char* shortName;
    bool cloud, fragile;
  };
  const Row rows[] = {
      {Harness::claudeCode, "claude-code", "Claude Code", "Claude", false, false},
      {Harness::codex, "codex", "Codex", "Codex", false, false},
      {Harness::cursor, "cursor", "Cursor", "Cursor", false, true},
      {Harness::opencode, "opencode", "opencode", "opencode", false, true},
      {Harness::copilot, "copilot", "Copilot", "Copilot", false, true},
      {Harness::grok, "grok", "Grok", "Grok", true, false},
      {Harness::ombrel, "ombrel", "Ombrel", "Ombrel", true, false},
  };
  ASSERT_EQ(allCases<Harness>.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(allCases<Harness>[i], r.h) << r.raw;
    EXPECT_EQ(json::encode(r.h), "\"" + std::string(r.raw) + "\"");
    EXPECT_EQ(json::decode<Harness>(json::encode(r.h)), r.h);
    EXPECT_EQ(displayName(r.h), r.display);
    EXPECT_EQ(shortName(r.h), r.shortName);
    EXPECT_EQ(isCloud(r.h), r.cloud) << r.raw;
    EXPECT_EQ(fragile(r.h), r.fragile) << r.raw;
  }
}

TEST(RawValues, ExactAndCaseSensitive) {
  EXPECT_FALSE(json::fromRawName<Harness>("claude"));
  EXPECT_FALSE(json::fromRawName<Harness>("Claude-Code"));
  EXPECT_FALSE(json::fromRawName<Provider>("OpenAI"));
  EXPECT_FALSE(json::fromRawName<Effort>("Max"));
  EXPECT_THROW(json::decode<Provider>("\"OpenAI\""), json::DecodeError);
  // Same raw text, different vocabularies.
  EXPECT_EQ(json::fromRawName<Provider>("cursor"), Provider::cursor);
  EXPECT_EQ(json::fromRawName<Harness>("cursor"), Harness::cursor);
}

TEST(Effort, OrderAndClampedNeighbours) {
  const Effort order[] = {Effort::low, Effort::medium, Effort::high, Effort::xhigh, Effort::max};
  const char* raws[] = {"low", "medium", "high", "xhigh", "max"};
  ASSERT_EQ(allCases<Effort>.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(allCases<Effort>[i], order[i]);
    EXPECT_EQ(json::rawName(order[i]), raws[i]);
    EXPECT_EQ(raised(order[i]), order[std::min<size_t>(i + 1, 4)]) << raws[i];
    EXPECT_EQ(lowered(order[i]), order[i == 0 ? 0 : i - 1]) << raws[i];
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]);
    }
  }
}

TEST(Tier, RawIntegersLabelsAndNeighbours) {
  struct Row {
    Tier t;
    int raw;
    const char* label;
    Tier up, down;
  };
  const Row rows[] = {
      {Tier::economy, 1, "economy", Tier::standard, Tier::economy},
      {Tier::standard, 2, "standard", Tier::strong, Tier::economy},
      {Tier::strong, 3, "strong", Tier::frontier, Tier::standard},
      {Tier::frontier, 4, "frontier", Tier::frontier, Tier::strong},
  };
  ASSERT_EQ(allCases<Tier>.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(allCases<Tier>[i], r.t);
    EXPECT_EQ(rawValue(r.t), r.raw);
    EXPECT_EQ(tierFromRaw(r.raw), r.t);
    EXPECT_EQ(label(r.t), r.label);
    EXPECT_EQ(raised(r.t), r.up) << r.label;
    EXPECT_EQ(lowered(r.t), r.down) << r.label;
    EXPECT_EQ(json::encode(r.t), std::to_string(r.raw));
  }
  EXPECT_LT(Tier::economy, Tier::frontier);
  for (long long bad : {0LL, -1LL, 5LL}) EXPECT_FALSE(tierFromRaw(bad)) << bad;
}

TEST(Tier, CodedAsNumberNotText) {
  EXPECT_EQ(json::decode<Tier>("3"), Tier::strong);
  for (const char* bad : {"\"strong\"", "\"3\"", "0", "5", "3.5"})
    EXPECT_THROW(json::decode<Tier>(bad), json::DecodeError) << bad;
}

}  // namespace
}  // namespace kelvo
