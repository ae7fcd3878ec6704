#include "KelvoCore/routing_vocabulary.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

TEST(TaskKind, TwelveKindsInIndexOrder) {
  const char* raws[] = {"question", "explain", "docs",    "rename",   "boilerplate", "test",
                        "debug",    "feature", "refactor", "design", "review",      "ops"};
  ASSERT_EQ(allCases<TaskKind>.size(), std::size(raws));
  for (size_t i = 0; i < std::size(raws); ++i) {
    EXPECT_EQ(static_cast<size_t>(allCases<TaskKind>[i]), i);
    EXPECT_EQ(json::rawName(allCases<TaskKind>[i]), raws[i]);
  }
  EXPECT_FALSE(json::fromRawName<TaskKind>("Debug"));
  EXPECT_THROW(json::decode<TaskKind>("\"bugfix\""), json::DecodeError);
}

TEST(Layer, RawValues) {
  const char* raws[] = {"L0", "L1", "L2", "L3", "L4", "You"};
  ASSERT_EQ(allCases<Layer>.size(), std::size(raws));
  for (size_t i = 0; i < std::size(raws); ++i) EXPECT_EQ(json::rawName(allCases<Layer>[i]), raws[i]);
  EXPECT_EQ(json::decode<Layer>("\"You\""), Layer::user);
  for (const char* bad : {"you", "l0", "L5", "user"}) EXPECT_FALSE(json::fromRawName<Layer>(bad)) << bad;
  EXPECT_EQ(json::encode(LayerNote{Layer::user, "You picked it."}), R"({"layer":"You","note":"You picked it."})");
}

TEST(Triage, ConstructionClampsDecodingDoesNot) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 1}, {-7, 1}, {1, 1}, {3, 3}, {5, 5}, {9, 5}, {INT64_MIN, 1}};
  for (auto [given, kept] : cases)
    EXPECT_EQ(Triage(TaskKind::debug, given, false, false, Triage::Source::heuristic).difficulty, kept) << given;

  const char* stored = R"({"kind":"ops","difficulty":9,"risky":true,"needsVision":false,"source":"on-device"})";
  const auto t = json::decode<Triage>(stored);
  EXPECT_EQ(t.difficulty, 9);
  EXPECT_EQ(t.source, Triage::Source::onDevice);
  EXPECT_EQ(json::encode(t), stored);
  EXPECT_THROW(json::decode<Triage>(R"({"kind":"ops","difficulty":2,"risky":true,"needsVision":false,"source":"onDevice"})"),
               json::DecodeError);
}

TEST(AskSource, RawValues) {
  const char* raws[] = {"text", "voice", "cli", "remote", "replay"};
  for (size_t i = 0; i < std::size(raws); ++i) EXPECT_EQ(json::rawName(allCases<AskSource>[i]), raws[i]);
}

TEST(Ask, OptionalKeysAndRequiredOnes) {
  const Ask bare{"fix it", std::nullopt, std::nullopt, std::nullopt, AskSource::voice, {}};
  EXPECT_EQ(json::encode(bare), R"({"text":"fix it","source":"voice","attachments":[]})");

  const Ask full{"fix it", "/home/u/app", AgentID("a1"),
                 Candidate{Harness::grok, ModelID("grok-4.7"), Effort::high, BillingPlan{PlanID::grok()}},
                 AskSource::cli, {"/tmp/a.png"}};
  EXPECT_EQ(json::encode(full),
            R"({"text":"fix it","workspace":"/home/u/app","target":"a1",)"
            R"("pinned":{"harness":"grok","model":"grok-4.7","effort":"high",)"
            R"("billing":{"plan":{"_0":{"provider":"xai","name":"Grok plan"}}}},)"
            R"("source":"cli","attachments":["/tmp/a.png"]})");

  struct Case {
    const char* text;
    std::optional<Ask> expected;
  };
  const Case cases[] = {
      {R"({"text":"fix it","source":"voice","attachments":[]})", bare},
      {R"({"text":"fix it","workspace":null,"target":null,"pinned":null,"source":"voice","attachments":[]})", bare},
      {R"({"text":"fix it","source":"voice"})", std::nullopt},
      {R"({"text":"fix it","attachments":[]})", std::nullopt},
      {R"({"source":"voice","attachments":[]})", std::nullopt},
      {R"({"text":"fix it","source":"Voice","attachments":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected)
      EXPECT_EQ(json::decode<Ask>(c.text), *c.expected) << c.text;
    else
      EXPECT_THROW(json::decode<Ask>(c.text), json::DecodeError) << c.text;
  }
  EXPECT_EQ(json::decode<Ask>(json::encode(full)), full);
}

TEST(Continuation, Cases) {
  EXPECT_EQ(json::encode(Continuation{ContinuationNew{}}), R"({"new":{}})");
  EXPECT_EQ(json::encode(Continuation{ContinuationResume{AgentID("a-7")}}), R"({"resume":{"_0":"a-7"}})");
  for (const Continuation& c : {Continuation{ContinuationNew{}}, Continuation{ContinuationResume{AgentID("a-7")}}})
    EXPECT_EQ(json::decode<Continuation>(json::encode(c)), c);
  EXPECT_THROW(json::decode<Continuation>(R"({"resume":{}})"), json::DecodeError);
}

RouteDecision sampleDecision() {
  const Candidate sonnet{Harness::claudeCode, ModelID("claude-sonnet-5-5"), Effort::high, BillingPlan{PlanID::claude()}};
  const Candidate sol{Harness::codex, ModelID("gpt-6-sol"), Effort::medium, BillingAPIKey{Provider::openai}};
  return {sonnet,
          ContinuationResume{AgentID("a1")},
          "Claude fits a small fix.",
          {{Layer::triage, "debug, difficulty 2."}, {Layer::user, "Balanced."}},
          Triage(TaskKind::debug, 2, false, false, Triage::Source::heuristic),
          Tier::standard,
          {sol}};
}

TEST(RoutePlan, GoldenLinesAndRoundTrips) {
  const RouteDecision d = sampleDecision();
  const std::string decisionJSON =
      R"({"candidate":{"harness":"claude-code","model":"claude-sonnet-5-5","effort":"high",)"
      R"("billing":{"plan":{"_0":{"provider":"anthropic","name":"Claude plan"}}}},)"
      R"("continuation":{"resume":{"_0":"a1"}},"why":"Claude fits a small fix.",)"
      R"("trace":[{"layer":"L2","note":"debug, difficulty 2."},{"layer":"You","note":"Balanced."}],)"
      R"("triage":{"kind":"debug","difficulty":2,"risky":false,"needsVision":false,"source":"heuristic"},)"
      R"("tier":2,"alternatives":[{"harness":"codex","model":"gpt-6-sol","effort":"medium",)"
      R"("billing":{"apiKey":{"_0":"openai"}}}]})";
  EXPECT_EQ(json::encode(d), decisionJSON);

  const RoutePlan capped = RouteAsk{d, PlanID::claude(), std::nullopt, Overage::rejected, {ChoiceWait{}, ChoiceCancel{}}};
  struct Row {
    RoutePlan plan;
    std::string json;
  };
  const Row rows[] = {
      {RouteRun{d}, R"({"run":{"_0":)" + decisionJSON + "}}"},
      {capped, R"({"ask":{"decision":)" + decisionJSON +
                   R"(,"plan":{"provider":"anthropic","name":"Claude plan"},"overage":"rejected",)"
                   R"("choices":[{"wait":{}},{"cancel":{}}]}})"},
      {RouteAsk{d, PlanID::claude(), 1700000000.25, Overage::inUse, {}},
       R"({"ask":{"decision":)" + decisionJSON +
           R"(,"plan":{"provider":"anthropic","name":"Claude plan"},"resetsAt":1700000000.25,)"
           R"("overage":"in-use","choices":[]}})"},
      {RouteUnavailable{"Nothing can run this task."}, R"({"unavailable":{"reason":"Nothing can run this task."}})"},
      {RouteUnavailable{"Pick one.", std::vector{d.alternatives[0]}},
       R"({"unavailable":{"reason":"Pick one.","perToken":[{"harness":"codex","model":"gpt-6-sol","effort":"medium",)"
       R"("billing":{"apiKey":{"_0":"openai"}}}]}})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(json::encode(r.plan), r.json);
    EXPECT_EQ(json::decode<RoutePlan>(r.json), r.plan);
  }
  for (const std::string& bad : {std::string("{}"), R"({"run":{"_0":)" + decisionJSON + R"(},"unavailable":{"reason":"x"}})",
                                 std::string(R"({"ask":{"plan":{"provider":"anthropic","name":"n"},"overage":"allowed","choices":[]}})")})
    EXPECT_THROW(json::decode<RoutePlan>(bad), json::DecodeError) << bad;
}

TEST(RoutePlan, DecisionAccessor) {
  const RouteDecision d = sampleDecision();
  EXPECT_EQ(decision(RouteRun{d}), d);
  EXPECT_EQ(decision(RouteAsk{d, PlanID::claude(), std::nullopt, Overage::unknown, {}}), d);
  EXPECT_FALSE(decision(RouteUnavailable{"No agent tool is installed."}));
}

}  // namespace
}  // namespace kelvo
