#include "KelvoCore/turn.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "testing/records.h"

namespace kelvo {
namespace {

using testing::sampleOutcome;

TEST(TurnStatus, CodingAndSuccess) {
  struct Row {
    TurnStatus status;
    const char* line;
    bool success;
  };
  const Row rows[] = {
      {TurnStatusSucceeded{}, R"({"succeeded":{}})", true},
      {TurnStatusFailed{"The tool is not signed in."}, R"({"failed":{"reason":"The tool is not signed in."}})", false},
      {TurnStatusStopped{}, R"({"stopped":{}})", false},
      {TurnStatusStopped{"The agent was stopped on the server."},
       R"({"stopped":{"note":"The agent was stopped on the server."}})", false},
      {TurnStatusCapped{PlanID::chatgpt(), std::nullopt},
       R"({"capped":{"plan":{"provider":"openai","name":"ChatGPT plan"}}})", false},
      {TurnStatusCapped{PlanID::chatgpt(), 1700003600.5},
       R"({"capped":{"plan":{"provider":"openai","name":"ChatGPT plan"},"resetsAt":1700003600.5}})", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(json::encode(r.status), r.line);
    EXPECT_EQ(json::decode<TurnStatus>(r.line), r.status) << r.line;
    EXPECT_EQ(isSuccess(r.status), r.success) << r.line;
  }
  for (const char* bad : {R"({"failed":{}})", R"({"capped":{"resetsAt":1}})", R"({"stopped":{},"failed":{"reason":"x"}})",
                          R"({"Succeeded":{}})"})
    EXPECT_THROW(json::decode<TurnStatus>(bad), json::DecodeError) << bad;
}

TEST(TurnOutcome, WireFormat) {
  const std::string line =
      R"({"status":{"succeeded":{}},"summary":{"raw":"Fixed the crash in src/app.py."},)"
      R"("model":"claude-sonnet-5-5","usage":{"input":1000,"output":500,"cacheRead":0,"cacheWrite":0},)"
      R"("durationMs":4250,"filesChanged":["src/app.py"],"permissionDenials":1,"reportedCostUSD":0.0125,)"
      R"("witness":{"verdict":"confirmed","missed":[]}})";
  EXPECT_EQ(json::encode(sampleOutcome()), line);
  EXPECT_EQ(json::decode<TurnOutcome>(line), sampleOutcome());
}

TEST(TurnOutcome, LenientCountsStrictRest) {
  auto full = json::toValue(sampleOutcome());

  for (bool asNull : {false, true}) {
    auto j = full;
    for (const char* key : {"filesChanged", "permissionDenials", "reportedCostUSD", "witness"}) {
      if (asNull)
        j[key] = nullptr;
      else
        j.erase(key);
    }
    const auto o = json::fromValue<TurnOutcome>(j);
    EXPECT_TRUE(o.filesChanged.empty());
    EXPECT_EQ(o.permissionDenials, 0);
    EXPECT_FALSE(o.reportedCostUSD);
    EXPECT_FALSE(o.witness);
    const auto again = json::toValue(o);
    EXPECT_EQ(again["filesChanged"], json::Value::array());
    EXPECT_EQ(again["permissionDenials"], 0);
    EXPECT_FALSE(again.contains("reportedCostUSD"));
  }

  for (const char* key : {"status", "summary", "model", "usage", "durationMs"}) {
    auto missing = full, null = full;
    missing.erase(key);
    null[key] = nullptr;
    EXPECT_THROW(json::fromValue<TurnOutcome>(missing), json::DecodeError) << key;
    EXPECT_THROW(json::fromValue<TurnOutcome>(null), json::DecodeError) << key;
  }

  struct Wrong {
    const char* key;
    json::Value value;
  };
  const Wrong wrongs[] = {{"filesChanged", "src/app.py"},
                          {"permissionDenials", 1.5},
                          {"witness", json::Value::object({{"verdict", "maybe"}, {"missed", json::Value::array()}})},
                          {"usage", json::Value::object({{"input", 1}})}};
  for (const auto& w : wrongs) {
    auto j = full;
    j[w.key] = w.value;
    EXPECT_THROW(json::fromValue<TurnOutcome>(j), json::DecodeError) << w.key;
  }
  EXPECT_THROW(json::decode<TurnOutcome>("[]"), json::DecodeError);
}

TEST(TurnOutcome, ListPriceComesFromTheCatalogOnly) {
  struct Case {
    const char* model;
    TokenUsage usage;
    std::optional<double> price;
  };
  const Case cases[] = {
      {"claude-sonnet-5-5", TokenUsage{}, 0.0},
      {"claude-sonnet-5-5", TokenUsage{1'000'000, 100'000, 0, 0}, 3.0},
      {"anthropic/claude-sonnet-5-5", TokenUsage{1'000'000, 0, 0, 0}, 2.0},
      {"grok-4.7", TokenUsage{1000, 1000, 0, 0}, std::nullopt},  // in the catalog, no price
      {"gpt-7-unknown", TokenUsage{1000, 1000, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = sampleOutcome();
    o.model = ModelID(c.model);
    o.usage = c.usage;
    o.reportedCostUSD = 99;
    const auto price = o.listPriceUSD();
    ASSERT_EQ(price.has_value(), c.price.has_value()) << c.model;
    if (price) {
      EXPECT_DOUBLE_EQ(*price, *c.price) << c.model;
    }
  }
}

TEST(TurnRecord, OptionalEndAndOutcome) {
  const auto open = testing::sampleTurn("t1", std::nullopt);
  const auto line = json::encode(open);
  EXPECT_EQ(line.find("endedAt"), std::string::npos);
  EXPECT_EQ(line.find("outcome"), std::string::npos);
  EXPECT_EQ(json::decode<TurnRecord>(line), open);

  auto j = json::toValue(open);
  j["endedAt"] = nullptr;
  j["outcome"] = nullptr;
  EXPECT_EQ(json::fromValue<TurnRecord>(j), open);

  const auto ended = testing::sampleTurn("t2", sampleOutcome(TurnStatusStopped{}));
  EXPECT_EQ(json::decode<TurnRecord>(json::encode(ended)), ended);

  for (const char* key : {"id", "ask", "decision", "startedAt"}) {
    auto missing = json::toValue(ended);
    missing.erase(key);
    EXPECT_THROW(json::fromValue<TurnRecord>(missing), json::DecodeError) << key;
  }
}

}  // namespace
}  // namespace kelvo
