#include "KelvoCore/question.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

const Candidate kSonnet{Harness::claudeCode, ModelID("claude-sonnet-5-5"), Effort::high, BillingPlan{PlanID::claude()}};

Question questionWith(QuestionKind kind, const std::vector<Choice>& choices) {
  return Question(QuestionID("q1"), AgentID("a1"), TurnID("t1"), std::move(kind), UntrustedText("Run it?"), choices,
                  true, 1700000000.5);
}

TEST(Question, KeepsAtMostThreeChoicesNumberedInOrder) {
  const std::vector<Choice> five = {ChoiceAllowOnce{}, ChoiceDeny{}, ChoiceReply{}, ChoiceMarkDone{}, ChoiceCancel{}};
  for (size_t given = 0; given <= five.size(); ++given) {
    const auto q = questionWith(QuestionKindAgentAsked{}, {five.begin(), five.begin() + static_cast<long>(given)});
    ASSERT_EQ(q.options.size(), std::min<size_t>(given, 3)) << given;
    for (size_t i = 0; i < q.options.size(); ++i) {
      EXPECT_EQ(q.options[i].key, static_cast<int64_t>(i + 1));
      EXPECT_EQ(q.options[i].choice, five[i]);
    }
  }
  const auto q = questionWith(QuestionKindAgentAsked{}, five);
  for (int64_t absent : {0, 4, -1}) EXPECT_EQ(q.option(absent), nullptr) << absent;
  ASSERT_NE(q.option(2), nullptr);
  EXPECT_EQ(q.option(2)->label(), "Deny");
  EXPECT_EQ(q.createdAt, 1700000000.5);
}

TEST(Question, DecodingKeepsEveryOptionAndDuplicateKeysFindTheFirst) {
  const char* stored =
      R"({"id":"q","agent":"a","kind":{"agentAsked":{}},"detail":{"raw":"?"},"options":[)"
      R"({"key":1,"choice":{"reply":{}}},{"key":2,"choice":{"deny":{}}},)"
      R"({"key":2,"choice":{"wait":{}}},{"key":4,"choice":{"cancel":{}}}],"createdAt":5,"allowsText":false})";
  const auto q = json::decode<Question>(stored);
  EXPECT_EQ(q.options.size(), 4u);
  EXPECT_FALSE(q.turn.has_value());
  EXPECT_EQ(q.option(2)->choice, Choice{ChoiceDeny{}});
  EXPECT_EQ(q.option(4)->choice, Choice{ChoiceCancel{}});
}

TEST(Question, Titles) {
  struct Case {
    QuestionKind kind;
    const char* title;
  };
  const Case cases[] = {
      {QuestionKindPermission{"Bash", "toolu_1"}, "Allow Bash?"},
      {QuestionKindPermission{"mcp__files__write (v2) / x", std::nullopt}, "Allow mcp__files__writev2x?"},
      {QuestionKindPermission{"() / \u202E", std::nullopt}, "Allow tool?"},
      {QuestionKindPlanCap{PlanID::claude(), 1.5, Overage::rejected}, "Claude plan is at its limit"},
      {QuestionKindAgentAsked{}, "Agent is asking"},
      {QuestionKindProofMissed{}, "Named files were not edited"},
  };
  for (const auto& c : cases) {
    const auto q = questionWith(c.kind, {});
    EXPECT_EQ(q.title(), c.title);
    EXPECT_EQ(q.isPermission(), std::holds_alternative<QuestionKindPermission>(c.kind)) << c.title;
  }
}

TEST(Question, SafeIdentifier) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string name, safe;
  };
  const Case cases[] = {
      {"Read", "Read"},
      {"a_b-c.d:e", "a_b-c.d:e"},
      {"run (shell)/bin sh", "runshellbinsh"},
      {"", "tool"},
      {"\u00E9\u00E8", "tool"},
      {"cafe\u0301s", "cafs"},  // the e with its combining accent goes whole
      {"\r\nx\ty", "xy"},
      {sixty, std::string(48, 'a')},
      {"\u4F60" + sixty, std::string(48, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(Question::safeIdentifier(c.name), c.safe) << c.name;
}

TEST(Question, WireFormat) {
  const auto q = Question(QuestionID("q1"), AgentID("a1"), std::nullopt,
                          QuestionKindPlanCap{PlanID::claude(), std::nullopt, Overage::inUse}, UntrustedText("cap"),
                          {ChoiceWait{}, ChoiceSwitchTo{kSonnet}}, false, 2.25);
  const std::string line =
      R"({"id":"q1","agent":"a1","kind":{"planCap":{"plan":{"provider":"anthropic","name":"Claude plan"},)"
      R"("overage":"in-use"}},"detail":{"raw":"cap"},"options":[{"key":1,"choice":{"wait":{}}},)"
      R"({"key":2,"choice":{"switchTo":{"_0":{"harness":"claude-code","model":"claude-sonnet-5-5",)"
      R"("effort":"high","billing":{"plan":{"_0":{"provider":"anthropic","name":"Claude plan"}}}}}}}],)"
      R"("createdAt":2.25,"allowsText":false})";
  EXPECT_EQ(json::encode(q), line);
  EXPECT_EQ(json::decode<Question>(line), q);

  const QuestionKind permission = QuestionKindPermission{"Bash", "t9"};
  EXPECT_EQ(json::encode(permission), R"({"permission":{"tool":"Bash","toolUseID":"t9"}})");
}

TEST(QuestionKind, Decoding) {
  struct Case {
    const char* text;
    std::optional<QuestionKind> expected;
  };
  const Case cases[] = {
      {R"({"permission":{"tool":"Bash"}})", QuestionKindPermission{"Bash", std::nullopt}},
      {R"({"permission":{"tool":"Bash","toolUseID":null}})", QuestionKindPermission{"Bash", std::nullopt}},
      {R"({"permission":{}})", std::nullopt},
      {R"({"planCap":{"plan":{"provider":"xai","name":"Grok plan"},"resetsAt":9.5,"overage":"allowed"}})",
       QuestionKindPlanCap{PlanID::grok(), 9.5, Overage::allowed}},
      {R"({"planCap":{"plan":{"provider":"xai","name":"Grok plan"}}})", std::nullopt},
      {R"({"planCap":{"plan":{"provider":"xai","name":"Grok plan"},"overage":"inUse"}})", std::nullopt},
      {R"({"proofMissed":{"stray":true},"note":1})", QuestionKindProofMissed{}},
      {R"({"proofMissed":{},"agentAsked":{}})", std::nullopt},
      {R"({"agentAsked":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected)
      EXPECT_EQ(json::decode<QuestionKind>(c.text), *c.expected) << c.text;
    else
      EXPECT_THROW(json::decode<QuestionKind>(c.text), json::DecodeError) << c.text;
  }
}

TEST(Answer, OptionalTextAndPendingWireFormat) {
  const Answer bare{QuestionID("q"), ChoiceAllowOnce{}, std::nullopt};
  EXPECT_EQ(json::encode(bare), R"({"question":"q","choice":{"allowOnce":{}}})");
  EXPECT_EQ(json::decode<Answer>(R"({"question":"q","choice":{"allowOnce":{}},"text":null})"), bare);

  const PendingAnswer pending{Answer{QuestionID("q"), ChoiceSendBack{}, "again/please"}, 1700000002.25};
  const std::string line =
      R"({"answer":{"question":"q","choice":{"sendBack":{}},"text":"again/please"},"dispatchAt":1700000002.25})";
  EXPECT_EQ(json::encode(pending), line);
  EXPECT_EQ(json::decode<PendingAnswer>(line), pending);

  for (const char* bad : {R"({"choice":{"deny":{}}})", R"({"question":"q","choice":{"deny":{},"reply":{}}})"})
    EXPECT_THROW(json::decode<Answer>(bad), json::DecodeError) << bad;
  EXPECT_THROW(json::decode<PendingAnswer>(R"({"answer":{"question":"q","choice":{"deny":{}}}})"), json::DecodeError);
}

}  // namespace
}  // namespace kelvo
