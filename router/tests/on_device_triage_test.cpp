#include "router/on_device_triage.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "KelvoCore/async.h"
#include "KelvoCore/json.h"

namespace kelvo {
namespace {

// Stands in for a language model: answers a fixed text or throws.
class FakeModel final : public SystemLanguageModel {
 public:
  bool available = true;
  std::optional<std::string> answer;  // none: the request fails
  std::vector<GenerationRequest> requests;

  bool isAvailable() const override { return available; }
  asio::awaitable<std::string> respond(GenerationRequest request) override {
    requests.push_back(request);
    if (!answer) throw std::runtime_error("refused");
    co_return *answer;
  }
};

std::string output(std::string_view kind, int64_t difficulty, bool risky) {
  return json::encode(TriageOutput{std::string(kind), difficulty, risky});
}

Triage run(Triager& triager, std::string text, std::vector<std::string> attachments = {}) {
  asio::io_context ctx;
  return async::runUntilDone(ctx, [&] { return triager.triage(text, attachments); });
}

TEST(OnDeviceTriage, MergesTheModelOutputWithTheKeywordResult) {
  // Keyword result for this text: ops, 3, risky.
  const std::string text = "deploy to production";
  struct Case {
    const char* what;
    std::string answer;
    Triage expected;
  };
  const Case cases[] = {
      {"model kind wins", output("docs", 2, false), Triage(TaskKind::docs, 2, true, true, Triage::Source::onDevice)},
      {"unknown kind keeps the keyword kind", output("chore", 2, true),
       Triage(TaskKind::ops, 2, true, true, Triage::Source::onDevice)},
      {"raw values are case-sensitive", output("Docs", 4, false),
       Triage(TaskKind::ops, 4, true, true, Triage::Source::onDevice)},
      {"difficulty 0 becomes 1", output("ops", 0, false),
       Triage(TaskKind::ops, 1, true, true, Triage::Source::onDevice)},
      {"difficulty 9 becomes 5", output("ops", 9, false),
       Triage(TaskKind::ops, 5, true, true, Triage::Source::onDevice)},
      {"extra keys are ignored", R"({"kind":"review","difficulty":3,"risky":false,"why":"x"})",
       Triage(TaskKind::review, 3, true, true, Triage::Source::onDevice)},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<FakeModel>();
    model->answer = c.answer;
    OnDeviceTriage triager(model);
    EXPECT_EQ(run(triager, text, {"shot.png"}), c.expected) << c.what;
  }
}

TEST(OnDeviceTriage, ModelRiskyAloneIsEnough) {
  auto model = std::make_shared<FakeModel>();
  model->answer = output("docs", 1, true);
  OnDeviceTriage triager(model);
  Triage t = run(triager, "update the readme");
  EXPECT_TRUE(t.risky);
  EXPECT_FALSE(t.needsVision);
}

TEST(OnDeviceTriage, AnyFailureGivesTheKeywordResultUnchanged) {
  const std::string text = "fix the typo in README";
  const Triage keyword = HeuristicTriage::classify(text, {});
  struct Case {
    const char* what;
    bool available;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"unavailable", false, output("docs", 1, false)},
      {"request fails", true, std::nullopt},
      {"not JSON", true, "docs, 1, no"},
      {"a property missing", true, R"({"kind":"docs","difficulty":1})"},
      {"wrong type", true, R"({"kind":"docs","difficulty":"1","risky":false})"},
      {"a fraction", true, R"({"kind":"docs","difficulty":1.5,"risky":false})"},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<FakeModel>();
    model->available = c.available;
    model->answer = c.answer;
    OnDeviceTriage triager(model);
    EXPECT_EQ(run(triager, text), keyword) << c.what;
    EXPECT_EQ(model->requests.size(), c.available ? 1u : 0u) << c.what;
  }
}

TEST(OnDeviceTriage, PromptCarriesTheFirst2000CharactersWhileKeywordsReadAll) {
  auto model = std::make_shared<FakeModel>();
  model->answer = output("nothing", 3, false);
  OnDeviceTriage triager(model);
  // 4999 "é" as e + combining accent: 2000 characters are 6000 bytes; the
  // kind word at the end lies beyond the prompt.
  std::string text;
  for (int i = 0; i < 4999; ++i) text += "e\u0301";
  text += " deploy";
  Triage t = run(triager, text);

  ASSERT_EQ(model->requests.size(), 1u);
  const GenerationRequest& r = model->requests.front();
  EXPECT_EQ(r.instructions, OnDeviceTriage::instructions);
  std::string expectedPrompt = "Request:\n";
  for (int i = 0; i < 2000; ++i) expectedPrompt += "e\u0301";
  EXPECT_EQ(r.prompt, expectedPrompt);
  ASSERT_EQ(r.schema.size(), 3u);
  EXPECT_EQ(r.schema[0].anyOf.size(), 12u);
  EXPECT_EQ(r.schema[1].range, (std::pair<int64_t, int64_t>{1, 5}));
  // The keyword kind, read past the prompt, survives the unknown output kind.
  EXPECT_EQ(t.kind, TaskKind::ops);
}

TEST(OnDeviceTriage, ShortTextIsSentWhole) {
  auto model = std::make_shared<FakeModel>();
  model->answer = output("docs", 1, false);
  OnDeviceTriage triager(model);
  run(triager, "what is this?");
  ASSERT_EQ(model->requests.size(), 1u);
  EXPECT_EQ(model->requests.front().prompt, "Request:\nwhat is this?");
}

TEST(Triagers, ChooseTheKeywordTriageWithoutAModel) {
  EXPECT_FALSE(Triagers::onDeviceAvailable());
  auto triager = Triagers::best();
  EXPECT_NE(dynamic_cast<HeuristicTriage*>(triager.get()), nullptr);
  EXPECT_EQ(run(*triager, "what is this?"), HeuristicTriage::classify("what is this?", {}));

  auto model = std::make_shared<FakeModel>();
  EXPECT_TRUE(Triagers::onDeviceAvailable(*model));
  EXPECT_NE(dynamic_cast<OnDeviceTriage*>(Triagers::best(model).get()), nullptr);
}

TEST(Triagers, PrewarmRunsOneThrowawayTriageOnlyWithAModel) {
  asio::io_context ctx;
  auto model = std::make_shared<FakeModel>();
  model->answer = output("rename", 1, false);
  Triagers::prewarm(ctx.get_executor(), model);
  EXPECT_TRUE(model->requests.empty());  // returned before running
  ctx.run();
  ASSERT_EQ(model->requests.size(), 1u);
  EXPECT_EQ(model->requests.front().prompt, "Request:\nrename one variable");

  model->available = false;
  Triagers::prewarm(ctx.get_executor(), model);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(model->requests.size(), 1u);
}

}  // namespace
}  // namespace kelvo
