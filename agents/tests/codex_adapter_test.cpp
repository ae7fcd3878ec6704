/*
 * Checks how a turn request becomes a Codex launch, what is refused, and which parser may look for
 * rate limits in the session logs. Each case starts from a fresh World, changes what it is about,
 * launches, and compares the whole argument list or environment, so an extra or reordered value
 * fails too. Refusals are expected as an AdapterError thrown by launch. The parser tests write a
 * log under a chosen folder, feed a thread's start and then its turn's end, and look for a plan
 * usage signal among the results.
 */
#include "agents/codex_adapter.h"

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "agents/adapters.h"
#include "agents/codex_stream_parser.h"
#include "agents/launch_environment.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
namespace sig = agent_signal;
using Args = std::vector<std::string>;

// The data root, home and workspace all lie under one temporary directory of its own, so a
// configuration or log written for one case cannot reach another.
struct World {
  testing::TempDir tmp;
  LaunchEnvironment env;
  TurnRequest request;

  World() {
    // The value "inherited" marks a key that came with the base environment, so a test can tell
    // whether launch replaced it or left it alone.
    env.base = {{"PATH", "/usr/bin:/bin"}, {"HOME", (tmp / "home").string()}, {"CODEX_API_KEY", "inherited"}};
    env.executables = {{Harness::codex, "/opt/bin/codex"}};
    env.paths = Paths{tmp / "data", tmp / "home"};
    request = TurnRequest{AgentID("agent-1"),
                          TurnID("turn-1"),
                          "Fix the failing test.",
                          Candidate{Harness::codex, ModelID("gpt-6.2-sol"), Effort::max, BillingPlan{PlanID::chatgpt()}},
                          (tmp / "work").string(),
                          std::nullopt,
                          false,
                          std::nullopt,
                          std::nullopt};
  }
  // Builds a new adapter for each call and reads the request as it stands, so changes must be made
  // before this is called. An AdapterError passes through to the test.
  LaunchSpec launch() const { return CodexAdapter().launch(request, env); }
};

// The World's request asks for effort max, yet xhigh is expected here: both levels are passed to
// Codex under that one name. The test below changes this list by position, so moving an entry
// means changing those positions too.
const Args kHead = {"exec", "--json", "--skip-git-repo-check", "-m", "gpt-6.2-sol", "-c",
                    "model_reasoning_effort=xhigh", "-c", "sandbox_mode=\"workspace-write\""};

// The first list is taken by value, so kHead stays unchanged for the next case.
Args joined(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CodexAdapter, CommandLineByKindOfTurn) {
  struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    Args expected;
  };
  Args resumed = kHead;
  // The subcommand has to follow "exec" directly: the list becomes exec, resume, --json and so on.
  resumed.insert(resumed.begin() + 1, "resume");
  Args high = kHead;
  // Position 6 is the effort, after exec, --json, --skip-git-repo-check, -m, the model and -c.
  high[6] = "model_reasoning_effort=high";
  // After "--" nothing is read as an option, so a thread reference placed there stays a plain
  // value. The last "-" takes the prompt from standard input, which is why the prompt is expected
  // in spec.input and not among the arguments.
  const Args pinned = {"-c", "model_provider=openai", "--", "-"};
  const Args ignored = {"--ignore-user-config", "-c", "model_provider=openai", "--", "-"};
  // Ignoring the user's configuration would also drop the address set in it, so that one value is
  // handed over again as an override, quoted as a TOML string.
  const Args ignoredButAddress = {"--ignore-user-config", "-c", "openai_base_url=\"http://127.0.0.1:4000/v1\"",
                                  "-c", "model_provider=openai", "--", "-"};
  auto configured = [](const std::string& config) {
    // The text is captured by copy because the parameter is a reference to a temporary that is
    // gone by the time the case runs.
    return [config](World& w) {
      w.request.privacy = true;
      w.tmp.write("home/.codex/config.toml", config);
    };
  };
  const Case cases[] = {
      {"a new turn on the plan", [](World&) {}, joined(kHead, {"-c", "model_provider=openai", "--", "-"})},
      {"a resumed thread: its reference after --, then -",
       [](World& w) { w.request.sessionRef = "01a272f6-c2a0-7e32-92d2-f8915bad4816"; },
       joined(resumed, {"-c", "model_provider=openai", "--", "01a272f6-c2a0-7e32-92d2-f8915bad4816", "-"})},
      {"privacy mode ignores the user's configuration", [](World& w) { w.request.privacy = true; },
       joined(kHead, ignored)},
      {"so does a contained run", [](World& w) { w.request.contained = true; }, joined(kHead, ignored)},
      {"but keeps the address the user gives the provider",
       configured("model = \"other\"\nopenai_base_url = \"http://127.0.0.1:4000/v1\" # a proxy\n"),
       joined(kHead, ignoredButAddress)},
      {"an address inside a table is not the provider's",
       configured("[model_providers.x]\nopenai_base_url = \"http://127.0.0.1:4000/v1\"\n"), joined(kHead, ignored)},
      {"an address that would not stay one quoted value is left out",
       configured("openai_base_url = 'http://a\" -c x=\"y'\n"), joined(kHead, ignored)},
      {"so is one that is no web address", configured("openai_base_url = \"file:///etc/passwd\"\n"),
       joined(kHead, ignored)},
      {"effort by name", [](World& w) { w.request.candidate.effort = Effort::high; },
       joined(high, {"-c", "model_provider=openai", "--", "-"})},
      {"an OpenAI key",
       [](World& w) {
         w.request.candidate.billing = BillingAPIKey{Provider::openai};
         w.request.apiKey = "sk-proj-key";
       },
       joined(kHead, pinned)},
      {"an OpenAI key billing without a key", [](World& w) { w.request.candidate.billing = BillingAPIKey{Provider::openai}; },
       joined(kHead, {"-c", "model_provider=openai", "--", "-"})},
  };
  for (const auto& c : cases) {
    World w;
    c.setUp(w);
    const LaunchSpec spec = w.launch();
    EXPECT_EQ(spec.arguments, c.expected) << c.name;
    EXPECT_EQ(spec.executable, "/opt/bin/codex") << c.name;
    EXPECT_EQ(spec.directory, w.request.workspace) << c.name;
    EXPECT_EQ(spec.input, "Fix the failing test.") << c.name;
    EXPECT_TRUE(spec.scratchFiles.empty()) << c.name;
  }
  // The table covers max through the World's default; this shows that xhigh asked for by name
  // gives the very same command line.
  World xhigh;
  xhigh.request.candidate.effort = Effort::xhigh;
  EXPECT_EQ(xhigh.launch().arguments, joined(kHead, {"-c", "model_provider=openai", "--", "-"}));
}

TEST(CodexAdapter, TheKeyIsGivenOnlyForOpenAIKeyBilling) {
  struct Case {
    Billing billing;
    std::optional<std::string> key;
    std::string expected;
  };
  // The key is passed only when the billing names OpenAI and a key is present. In the other rows
  // the inherited value stays as it was; it is not removed.
  const Case cases[] = {
      {BillingAPIKey{Provider::openai}, "sk-proj-key", "sk-proj-key"},
      {BillingAPIKey{Provider::openai}, std::nullopt, "inherited"},
      {BillingAPIKey{Provider::anthropic}, "sk-proj-key", "inherited"},
      {BillingPlan{PlanID::chatgpt()}, "sk-proj-key", "inherited"},
  };
  for (const auto& c : cases) {
    World w;
    w.request.candidate.billing = c.billing;
    w.request.apiKey = c.key;
    // Starting from a copy of the base and changing one entry means the comparison also catches
    // any other variable that launch adds, changes or drops.
    Environment expected = w.env.base;
    expected["CODEX_API_KEY"] = c.expected;
    EXPECT_EQ(w.launch().environment, expected);
  }
}

TEST(CodexAdapter, RefusesWhatItCannotPass) {
  World missing;
  missing.env.executables.clear();
  try {
    missing.launch();
    // Reached only if launch did not throw. It ends the test, while the ADD_FAILURE in the loop
    // below lets the remaining references be tried.
    FAIL() << "launched without a tool";
  } catch (const AdapterError& e) {
    EXPECT_EQ(e.sentence(), "Codex is not installed");
  }
  // These look like an option, the standard input mark, two words, a shell substitution and a
  // path. The empty string is refused as well: a reference that is set but empty is not the same
  // as none, which starts a new thread.
  for (const std::string ref : {"--dangerously-bypass-approvals-and-sandbox", "-", "a b", "$(touch x)", "../x", ""}) {
    World w;
    w.request.sessionRef = ref;
    try {
      w.launch();
      ADD_FAILURE() << "passed " << ref;
    } catch (const AdapterError& e) {
      EXPECT_TRUE(std::holds_alternative<AdapterError::Unsupported>(e.which())) << ref;
    }
  }
}

// Uses the real clock, since the parsers under test are given no time by these tests. The slashes
// turn the date into nested year, month and day folders; ten characters and the terminator fit the
// buffer.
std::string today() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y/%m/%d", &local);
  return text;
}

// Whether the parser reports a snapshot for a thread whose log lies in `sessions`.
bool readsRateLimits(StreamParser& parser, World& w, const fs::path& sessions) {
  // The directory's write takes a path relative to its root, hence the conversion. The file name
  // ends in the thread's id, which must match the event below for the log to be found.
  w.tmp.write(fs::relative(sessions, w.tmp.path()).string() + "/" + today() + "/rollout-t-thread-9.jsonl",
              R"({"payload":{"rate_limits":{"primary":{"used_percent":5}}}})"
              "\n");
  // The thread's start must be fed first, as it carries the id that names the log; the snapshot is
  // looked for in what the turn's end gives.
  parser.consume(R"({"type":"thread.started","thread_id":"thread-9"})");
  for (const auto& s : parser.consume(R"({"type":"turn.completed"})"))
    if (std::holds_alternative<sig::PlanUsage>(s)) return true;
  return false;
}

TEST(CodexAdapter, OnlyTheRegistrysParserReadsTheHomesSessions) {
  World w;
  auto plain = CodexAdapter().parser(w.request);
  ASSERT_TRUE(dynamic_cast<CodexStreamParser*>(plain.get()));
  // The log does exist in the home here, so false means that a parser made by the adapter alone
  // does not look there.
  EXPECT_FALSE(readsRateLimits(*plain, w, w.env.paths.home / ".codex/sessions"));

  World home;
  auto registry = Adapters::parser(home.request, home.env.paths);
  ASSERT_TRUE(dynamic_cast<CodexStreamParser*>(registry.get()));
  EXPECT_TRUE(readsRateLimits(*registry, home, home.env.paths.home / ".codex/sessions"));

  World dataRoot;
  auto elsewhere = Adapters::parser(dataRoot.request, dataRoot.env.paths);
  // The same log under the data root must go unread, which shows that the registry takes the
  // folder from the home path and not from the root.
  EXPECT_FALSE(readsRateLimits(*elsewhere, dataRoot, dataRoot.env.paths.root / ".codex/sessions"));

  // A parser that saw no event still gives exactly one signal at the end, a finish that names the
  // requested model.
  auto finished = CodexAdapter().parser(w.request)->end(2, "");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(std::get<sig::Finished>(finished[0])._0.model, ModelID("gpt-6.2-sol"));
  EXPECT_EQ(Adapters::adapter(Harness::codex).harness(), Harness::codex);
  EXPECT_EQ(Adapters::adapter(Harness::codex).launch(w.request, w.env), w.launch());
}

}  // namespace
}  // namespace kelvo
