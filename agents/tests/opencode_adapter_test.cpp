#include "agents/opencode_adapter.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "agents/adapters.h"
#include "agents/tests/adapter_refusal.h"
#include "agents/launch_environment.h"
#include "agents/opencode_stream_parser.h"

namespace kelvo {
namespace {

using Args = std::vector<std::string>;

struct World {
  LaunchEnvironment env;
  TurnRequest request;

  World() {
    env.base = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/dev"}, {"OPENAI_API_KEY", "sk-from-the-shell"}};
    env.executables = {{Harness::opencode, "/opt/bin/opencode"}};
    request = TurnRequest{AgentID("agent-1"),
                          TurnID("turn-1"),
                          "Fix the failing test.",
                          Candidate{Harness::opencode, ModelID("gpt-6"), Effort::high, BillingAPIKey{Provider::openai}},
                          "/home/dev/work",
                          std::nullopt,
                          true,  // privacy mode does not concern this adapter
                          std::nullopt,
                          "sk-openai-1"};
  }
  LaunchSpec launch() const { return OpencodeAdapter().launch(request, env); }
};

TEST(OpencodeAdapter, QualifiedModelByBilling) {
  struct Case {
    Billing billing;
    std::string expected;
  };
  const Case cases[] = {
      {BillingPlan{PlanID::copilot()}, "github-copilot/m-1"},
      {BillingPlan{PlanID::claude()}, "github-copilot/m-1"},
      {BillingAPIKey{Provider::anthropic}, "anthropic/m-1"},
      {BillingAPIKey{Provider::openai}, "openai/m-1"},
      {BillingAPIKey{Provider::cursor}, "cursor/m-1"},
      {BillingAPIKey{Provider::github}, "github/m-1"},
      {BillingAPIKey{Provider::google}, "google/m-1"},
      {BillingAPIKey{Provider::xai}, "xai/m-1"},
      {BillingAPIKey{Provider::openrouter}, "openrouter/m-1"},
      {BillingAPIKey{Provider::ollama}, "ollama/m-1"},
      {BillingAPIKey{Provider::ombrel}, "ombrel/m-1"},
      {BillingLocal{}, "ollama/m-1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OpencodeAdapter::qualified(Candidate{Harness::opencode, ModelID("m-1"), Effort::low, c.billing}),
              c.expected)
        << json::encode(c.billing);
}

TEST(OpencodeAdapter, CommandLine) {
  struct Case {
    const char* name;
    std::string prompt;
    std::optional<std::string> session;
    Args expected;
  };
  const Args head = {"run", "--format", "json", "--model", "openai/gpt-6"};
  const auto with = [&](Args tail) {
    Args a = head;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // The task travels on standard input, untouched, whatever it holds.
  const Case cases[] = {
      {"a new turn", "Fix it.", std::nullopt, with({"--"})},
      {"a continued session", "Fix it.", "ses_d8c2e29ceffezI8Dfkjn1FANod",
       with({"--session", "ses_d8c2e29ceffezI8Dfkjn1FANod", "--"})},
      {"a task that looks like an option", "-m other/model", std::nullopt, with({"--"})},
      {"a task that is the separator itself", "--", std::nullopt, with({"--"})},
      {"a task with quotes", "say \"hi\" twice", std::nullopt, with({"--"})},
  };
  for (const auto& c : cases) {
    World w;
    w.request.prompt = c.prompt;
    w.request.sessionRef = c.session;
    auto spec = w.launch();
    EXPECT_EQ(spec.arguments, c.expected) << c.name;
    EXPECT_EQ(spec.input, c.prompt) << c.name;
    EXPECT_EQ(spec.promptArgument, std::nullopt) << c.name;
    EXPECT_EQ(spec.executable, "/opt/bin/opencode") << c.name;
    EXPECT_EQ(spec.directory, "/home/dev/work") << c.name;
    EXPECT_TRUE(spec.scratchFiles.empty()) << c.name;
  }
}

TEST(OpencodeAdapter, TheKeyGoesInTheProvidersVariable) {
  struct Case {
    const char* name;
    Billing billing;
    std::optional<std::string> key;
    std::map<std::string, std::string> expected;  // the variables beyond PATH and HOME
  };
  const Case cases[] = {
      {"an OpenAI key replaces the shell's", BillingAPIKey{Provider::openai}, "sk-openai-1",
       {{"OPENAI_API_KEY", "sk-openai-1"}}},
      {"no key in the request keeps the base", BillingAPIKey{Provider::openai}, std::nullopt,
       {{"OPENAI_API_KEY", "sk-from-the-shell"}}},
      {"a Gemini key", BillingAPIKey{Provider::google}, "g-1",
       {{"OPENAI_API_KEY", "sk-from-the-shell"}, {"GEMINI_API_KEY", "g-1"}}},
      {"an Ollama host", BillingAPIKey{Provider::ollama}, "http://127.0.0.1:11434",
       {{"OPENAI_API_KEY", "sk-from-the-shell"}, {"OLLAMA_HOST", "http://127.0.0.1:11434"}}},
      {"a Copilot plan takes no key", BillingPlan{PlanID::copilot()}, "ghp-1", {{"OPENAI_API_KEY", "sk-from-the-shell"}}},
      {"a local model takes no key", BillingLocal{}, "k", {{"OPENAI_API_KEY", "sk-from-the-shell"}}},
  };
  for (const auto& c : cases) {
    World w;
    w.request.candidate.billing = c.billing;
    w.request.apiKey = c.key;
    auto expected = c.expected;
    expected.insert({{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/dev"}});
    EXPECT_EQ(w.launch().environment, expected) << c.name;
  }
}

TEST(OpencodeAdapter, KeyVariables) {
  const std::pair<Provider, std::string_view> cases[] = {
      {Provider::anthropic, "ANTHROPIC_API_KEY"}, {Provider::openai, "OPENAI_API_KEY"},
      {Provider::cursor, "CURSOR_API_KEY"},       {Provider::github, "GITHUB_TOKEN"},
      {Provider::google, "GEMINI_API_KEY"},       {Provider::xai, "XAI_API_KEY"},
      {Provider::openrouter, "OPENROUTER_API_KEY"}, {Provider::ollama, "OLLAMA_HOST"},
      {Provider::ombrel, "OMBREL_API_KEY"}};
  for (const auto& [provider, name] : cases) EXPECT_EQ(keyVariable(provider), name);
}

TEST(OpencodeAdapter, Refusals) {
  struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    std::string sentence;
  };
  const std::string badRef = "The session to continue has a reference that cannot be passed to the tool.";
  const Case cases[] = {
      {"no tool", [](World& w) { w.env.executables.clear(); }, "opencode is not installed"},
      {"a ChatGPT plan", [](World& w) { w.request.candidate.billing = BillingPlan{PlanID::chatgpt()}; },
       "opencode runs only with an API key, a local model or a Copilot plan."},
      {"a session reference that would be an option", [](World& w) { w.request.sessionRef = "-x"; }, badRef},
      {"a session reference with a slash", [](World& w) { w.request.sessionRef = "../ses"; }, badRef},
  };
  for (const auto& c : cases) {
    World w;
    c.setUp(w);
    EXPECT_EQ(testing::refusal([&] { w.launch(); }), c.sentence) << c.name;
  }
}

TEST(OpencodeAdapter, TheRegistryCarriesItAndItsParser) {
  World w;
  const HarnessAdapter& adapter = Adapters::adapter(Harness::opencode);
  EXPECT_EQ(adapter.harness(), Harness::opencode);
  EXPECT_EQ(adapter.launch(w.request, w.env).arguments, w.launch().arguments);
  auto parser = Adapters::parser(w.request, Paths{"/tmp/data", "/home/dev"});
  EXPECT_NE(dynamic_cast<OpencodeStreamParser*>(parser.get()), nullptr);
}

}  // namespace
}  // namespace kelvo
