// opencode turns as the daemon runs them: the command line and environment
// that OpencodeAdapter builds start the real tool from npm (offline, in a
// loopback-only namespace), billed to an OpenAI API key that the adapter
// hands over in OPENAI_API_KEY; the user's opencode configuration points
// the built-in "openai" provider at the fake Responses API. What the tool
// prints goes through OpencodeStreamParser. With KELVO_UPDATE_FIXTURES=1 the
// outputs are kept as parser fixtures.
#include <filesystem>

#include "agents/launch_environment.h"
#include "agents/opencode_adapter.h"
#include "agents/tests/realtool/agent_turn.h"
#include "testing/tests/realtool/real_tool_test.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
namespace sig = agent_signal;
using nlohmann::json;
namespace fake = testing::fake;

// request() hands this key over as the last field, and expectKeyed() looks for the same text in
// the authorization header, so both ends must use this constant.
constexpr const char* kKey = "sk-fake-opencode-key";
// opencode offers models named "gpt-..." a patch tool instead of its edit
// and write tools; the plain name gets those.
constexpr const char* kModel = "fake-model";
// configure() lists this name beside kModel, so that a request for either finds a model entry in
// the configuration.
constexpr const char* kPatchModel = "gpt-fake";

// The session of the run, as the tool printed it.
std::string sessionOf(const testing::AgentTurn& t) {
  auto events = t.result.events();
  // Empty when the tool printed no events or its first event has no sessionID. A test that resumes
  // a session must check for that before using the result.
  return events.empty() ? std::string() : events.front().value("sessionID", "");
}

// The turn's own model requests, without opencode's title request.
std::vector<json> turnRequests(const testing::AgentTurn& t) {
  std::vector<json> out;
  // The title request is told apart by its model name alone, so a turn run on a model of that name
  // would be left out as well. A request without a model is kept.
  for (const auto& r : t.result.modelRequests())
    if (r["body"].value("model", "") != "gpt-5.4-nano") out.push_back(r);
  return out;
}

// A test builds a TurnRequest with request() and a list of replies with script(), then hands both
// to run(), which starts the tool and returns what it printed and the signals parsed from it. The
// configuration is on disk before that, written by SetUp().
class OpencodeTurnTest : public testing::RealToolTest {
 protected:
  void SetUp() override {
    RealToolTest::SetUp();
    // A skip or fatal failure in the base SetUp() returns from that function only, so it has to be
    // asked for here before the sandbox is used.
    if (IsSkipped() || HasFatalFailure()) return;
    configure();
  }

  // The user's opencode configuration, with their permission rules when given.
  void configure(const json& permission = nullptr) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
    // this gives {"fake-model": {"name": "Fake"}, "gpt-fake": {"name": "Fake GPT"}}. Dropping a
    // pair of braces can silently turn a level into an array.
    json models = {{kModel, {{"name", "Fake"}}}, {kPatchModel, {{"name", "Fake GPT"}}}};
    json config = {{"autoupdate", false},
                   {"share", "disabled"},
                   {"provider",
                    {{"openai", {{"options", {{"baseURL", std::string(testing::kFakeApiUrl) + "/v1"}}},
                                 {"models", models}}}}}};
    // Null stands for no rules: the key is then left out, not written as null.
    if (!permission.is_null()) config["permission"] = permission;
    // SetUp() has already written this file once without rules. A test that needs rules calls
    // configure() again, and must do so before run() starts the tool.
    sandbox().write("home/.config/opencode/opencode.json", config.dump(2));
  }

  fs::path proj() { return sandbox().proj(); }

  LaunchEnvironment environment() {
    LaunchEnvironment env;
    env.base = sandbox().baseEnv();
    // The tool can reach nothing but loopback, so whatever it would fetch at startup is switched
    // off here, on top of the sandbox's own environment.
    for (const char* name : {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_MODELS_FETCH",
                             "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_DEFAULT_PLUGINS"})
      env.base[name] = "1";
    env.executables = {{Harness::opencode, sandbox().tool("opencode").string()}};
    // The data folder lies beside the home folder, not inside it: a home of /s/home gives /s/data.
    env.paths = Paths{sandbox().home().parent_path() / "data", sandbox().home()};
    return env;
  }

  // The values go in by position, so their order must follow TurnRequest. No session is named; the
  // resume test sets sessionRef on the returned request. The turn number starts again in each
  // test, because GoogleTest makes a new fixture object for each: a test's first request is
  // turn-1, its second turn-2.
  TurnRequest request(const std::string& prompt, const char* model = kModel) {
    return TurnRequest{AgentID("agent-3"),
                       TurnID("turn-" + std::to_string(++turns_)),
                       prompt,
                       Candidate{Harness::opencode, ModelID(model), Effort::high, BillingAPIKey{Provider::openai}},
                       proj().string(),
                       std::nullopt,
                       false,
                       std::nullopt,
                       kKey};
  }

  // opencode asks for a session title beside the turn; that request gets
  // its own answer so the turn's replies stay in order.
  static json script(std::vector<json> replies, json fallback = fake::text("Done.")) {
    // The title answer is wrapped around the fallback too. In the 401 test, where the list of
    // replies is empty, the turn's request gets the error while the title request still gets its
    // text.
    return fake::withSide(fake::script(std::move(replies), std::move(fallback)), "title generator",
                          fake::text("Fake title"));
  }

  testing::AgentTurn run(const TurnRequest& req, json script, const std::string& fixture) {
    auto turn = testing::runTurn(sandbox(), OpencodeAdapter(), req, environment(), std::move(script));
    // The fixture name must differ for each run, or one recording would replace another; the
    // resume test therefore uses resume-1 and resume-2.
    testing::recordFixture("opencode-turn-" + fixture + ".jsonl", sandbox().normalized(turn.result.out));
    return turn;
  }

  // Every model request carried the key the adapter handed over.
  static void expectKeyed(const testing::AgentTurn& t) {
    // Without this check a run that asked the model nothing would pass, since the loop would have
    // nothing to look at. A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_FALSE(t.result.modelRequests().empty());
    // This goes through modelRequests(), not turnRequests(), so the title request must carry the
    // key as well.
    for (const auto& r : t.result.modelRequests()) {
      EXPECT_EQ(r["path"], "/v1/responses");
      EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + kKey);
    }
  }

 private:
  int turns_ = 0;
};

TEST_F(OpencodeTurnTest, APlainAnswer) {
  auto t = run(request("Say hello."), script({fake::text("Hello. You said: {prompt}")}), "hello");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.out << t.result.err;
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"session", "text", "finished"})) << t.result.out;
  EXPECT_EQ(t.all<sig::Session>(), std::vector<std::string>{sessionOf(t)});
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sessionOf(t).rfind("ses_", 0), 0u);
  EXPECT_EQ(t.all<sig::Text>(), std::vector<std::string>{"Hello. You said: Say hello."});
  Finish f = t.finish();
  EXPECT_EQ(f.status, TurnStatus(TurnStatusSucceeded{}));
  EXPECT_EQ(f.text, "Hello. You said: Say hello.");
  EXPECT_EQ(f.model, ModelID(kModel));
  EXPECT_EQ(f.usage, (TokenUsage{12, 7, 0, 0})) << "the fake's counts";
  // configure() gives the model a name and no prices; the finish then has no cost at all, which is
  // not the same as a cost of zero.
  EXPECT_EQ(f.reportedCostUSD, std::nullopt) << "a model without prices costs nothing";
  expectKeyed(t);
  ASSERT_EQ(turnRequests(t).size(), 1u);
  EXPECT_EQ(turnRequests(t)[0]["body"]["model"], kModel);
}

TEST_F(OpencodeTurnTest, EditingToolsReportTheFilesTheyChanged) {
  sandbox().write("proj/notes.txt", "old line\n");
  const std::string notes = (proj() / "notes.txt").string();
  const std::string made = (proj() / "made.txt").string();
  const std::string missing = (proj() / "missing.txt").string();
  auto t = run(request("Fix the notes."),
               script({fake::tool("read", {{"filePath", notes}}),
                       fake::tool("edit", {{"filePath", notes}, {"oldString", "old line"}, {"newString", "new line"}}),
                       fake::tool("edit", {{"filePath", missing}, {"oldString", "x"}, {"newString", "y"}}),
                       fake::tool("write", {{"filePath", made}, {"content", "made\n"}}),
                       fake::text("All done.")}),
               "edit");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.out << t.result.err;
  EXPECT_EQ(testing::readFile(proj() / "notes.txt"), "new line\n");
  EXPECT_EQ(testing::readFile(proj() / "made.txt"), "made\n");
  EXPECT_FALSE(fs::exists(missing));
  // An activity tells what a call attempts, so the edit that fails is listed too. Names here are
  // short, while the changed files below are full paths.
  EXPECT_EQ(t.all<sig::Activity>(), (std::vector<std::string>{"Reading notes.txt", "Editing notes.txt",
                                                                "Editing missing.txt", "Editing made.txt"}));
  EXPECT_EQ(t.all<sig::FileChanged>(), (std::vector<std::string>{notes, made}))
      << "the failed edit of a missing file changed nothing";
  Finish f = t.finish();
  EXPECT_EQ(f.status, TurnStatus(TurnStatusSucceeded{}));
  EXPECT_EQ(f.text, "All done.");
  // Five replies at 12 tokens in and 7 out make 60 and 35. The title request is not counted in the
  // turn's usage.
  EXPECT_EQ(f.usage, (TokenUsage{60, 35, 0, 0})) << "five steps of the fake's counts";
  expectKeyed(t);
}

TEST_F(OpencodeTurnTest, APatchReportsEveryFileItChanged) {
  sandbox().write("proj/notes.txt", "old line\n");
  const std::string notes = (proj() / "notes.txt").string();
  const std::string added = (proj() / "added.txt").string();
  const std::string patch = "*** Begin Patch\n*** Add File: " + added + "\n+added\n*** Update File: " + notes +
                            "\n@@\n-old line\n+new line\n*** End Patch";
  // The patch model is needed here, because the tool does not offer apply_patch to kModel.
  auto t = run(request("Patch the notes.", kPatchModel),
               script({fake::tool("apply_patch", {{"patchText", patch}}), fake::text("Patched.")}), "patch");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.out << t.result.err;
  EXPECT_EQ(testing::readFile(proj() / "notes.txt"), "new line\n");
  // One patch can touch several files, so its activity names none of them; the changed files are
  // reported one by one.
  EXPECT_EQ(t.all<sig::Activity>(), std::vector<std::string>{"Editing files"});
  EXPECT_EQ(t.all<sig::FileChanged>(), (std::vector<std::string>{added, notes}));
  EXPECT_EQ(t.finish().status, TurnStatus(TurnStatusSucceeded{}));
}

TEST_F(OpencodeTurnTest, AnApiErrorFailsTheTurnWithItsMessage) {
  // 5xx answers are retried without end; a 401 ends the run at once.
  auto t = run(request("hello"), script({}, fake::error(401, "fake: incorrect API key")), "error401");
  EXPECT_EQ(t.result.exitCode, 1) << t.result.out << t.result.err;
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"session", "finished"})) << t.result.out;
  ASSERT_EQ(t.result.events("error").size(), 1u);
  // This pins the shape of the tool's error event, which the parser depends on to find the
  // headline checked below.
  EXPECT_FALSE(t.result.events("error")[0]["error"].contains("message")) << "the message is under data";
  Finish f = t.finish();
  EXPECT_EQ(f.status, TurnStatus(TurnStatusFailed{"fake: incorrect API key"}));
  EXPECT_EQ(f.model, ModelID(kModel));
  EXPECT_EQ(f.usage, TokenUsage::zero);
}

TEST_F(OpencodeTurnTest, AResumedSessionKeepsItsIdAndItsHistory) {
  auto first = run(request("first question"), script({fake::text("First answer.")}), "resume-1");
  ASSERT_EQ(first.result.exitCode, 0) << first.result.out << first.result.err;
  const std::string session = sessionOf(first);
  ASSERT_FALSE(session.empty());

  auto req = request("second question");
  req.sessionRef = session;
  auto second = run(req, script({fake::text("Second answer. You said: {prompt}")}), "resume-2");
  ASSERT_EQ(second.result.exitCode, 0) << second.result.out << second.result.err;
  // The arguments end in "--" with no task after it, because the task travels in spec.input.
  EXPECT_EQ(std::vector<std::string>(second.spec.arguments.end() - 3, second.spec.arguments.end()),
            (std::vector<std::string>{"--session", session, "--"}));
  EXPECT_EQ(second.all<sig::Session>(), std::vector<std::string>{session});
  EXPECT_EQ(second.finish().text, "Second answer. You said: second question");
  ASSERT_EQ(turnRequests(second).size(), 1u);
  // The history must be in the request the tool itself sent, which shows that it reloaded the
  // first turn from its stored session.
  const std::string conversation = turnRequests(second)[0]["body"]["input"].dump();
  EXPECT_NE(conversation.find("first question"), std::string::npos) << conversation;
  EXPECT_NE(conversation.find("First answer."), std::string::npos) << conversation;
}

TEST_F(OpencodeTurnTest, ATaskStartingWithADashIsNotAnOption) {
  auto t = run(request("-x marks the spot"), script({fake::text("You said: {prompt}")}), "dash");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.out << t.result.err;
  EXPECT_EQ(t.finish().text, "You said: -x marks the spot");
  EXPECT_EQ(t.finish().status, TurnStatus(TurnStatusSucceeded{}));

  // A task given as an argument without the "--" would be taken for options,
  // and nothing would run.
  auto spec = t.spec;
  // The last argument was the "--", so this removes the separator and puts an option-like task in
  // its place. The input is cleared next, so that the task cannot arrive that way.
  spec.arguments.back() = "-x";
  spec.input.reset();
  auto refused = testing::start(sandbox(), spec, script({}));
  EXPECT_NE(refused.exitCode, 0) << refused.out;
  EXPECT_TRUE(refused.modelRequests().empty());
}

TEST_F(OpencodeTurnTest, ATaskWithQuotesReachesTheModelUnchanged) {
  const std::string task = "say \"hi\" twice, then 'bye'";
  auto t = run(request(task), script({fake::text("You said: {prompt}")}), "quotes");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.out << t.result.err;
  EXPECT_EQ(t.spec.input, task);
  const auto requests = turnRequests(t);
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> said;
  for (const auto& item : requests[0]["body"]["input"])
    if (item.value("role", "") == "user")
      for (const auto& part : item["content"]) said.push_back(part.value("text", ""));
  // Comparing the whole list also catches extra user text or a task split into parts, not just
  // changed quotes.
  EXPECT_EQ(said, std::vector<std::string>{task}) << requests[0]["body"].dump();
  EXPECT_EQ(t.finish().text, "You said: " + task);
}

// In opencode's "ask" permission mode a run has no one to ask: the tool
// rejects the call at once and the turn ends there.
TEST_F(OpencodeTurnTest, ACallRejectedInAskModeIsADenial) {
  configure({{"edit", "ask"}, {"bash", "ask"}});
  const std::string hello = (proj() / "hello.txt").string();
  auto t = run(request("Write hello."),
               script({fake::tool("write", {{"filePath", hello}, {"content", "hi\n"}}), fake::text("Written.")}), "ask");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.out << t.result.err;
  EXPECT_FALSE(fs::exists(hello));
  EXPECT_NE(t.result.err.find("auto-rejecting"), std::string::npos) << t.result.err;
  // There is no "text" signal: the scripted "Written." is never reached, since the rejection ends
  // the turn.
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"session", "activity", "denied", "finished"})) << t.result.out;
  EXPECT_EQ(t.all<sig::Activity>(), std::vector<std::string>{"Editing hello.txt"});
  EXPECT_EQ(t.all<sig::Denied>(), std::vector<std::string>{"write: " + hello});
  Finish f = t.finish();
  EXPECT_EQ(f.permissionDenials, 1);
  EXPECT_EQ(f.status, TurnStatus(TurnStatusSucceeded{}));
}

TEST_F(OpencodeTurnTest, ACallAPermissionRuleStopsIsADenial) {
  // nlohmann::json sorts object keys, so "*" is written before "rm *" whatever their order here.
  // The command matches both patterns, and the test needs the deny to win.
  configure({{"bash", {{"*", "allow"}, {"rm *", "deny"}}}});
  sandbox().write("proj/keep.txt", "keep\n");
  auto t = run(request("Tidy up."),
               script({fake::tool("bash", {{"command", "rm keep.txt"}, {"description", "Remove keep.txt"}}),
                       fake::text("Could not: {tool_result}")}),
               "rule");
  ASSERT_EQ(t.result.exitCode, 0) << t.result.out << t.result.err;
  EXPECT_TRUE(fs::exists(proj() / "keep.txt"));
  EXPECT_EQ(t.all<sig::Denied>(), std::vector<std::string>{"bash: rm keep.txt"});
  Finish f = t.finish();
  EXPECT_EQ(f.permissionDenials, 1);
  // Unlike a rejection in ask mode, a rule's refusal goes back to the model as the tool result,
  // and the turn goes on to its final text.
  EXPECT_EQ(f.text.rfind("Could not: The user has specified a rule", 0), 0u) << f.text;
}

}  // namespace
}  // namespace kelvo
