// Detection against small stand-in tools on a temporary PATH: each fake
// answers "--version" and its sign-in command with scripted output, so the
// readings of every harness, a tool that hangs, one that cannot start and the
// parallel doctor are checked end to end through real child processes.
#include "agents/detect.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/tests/child_support.h"
#include "agents/tests/session_home.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SignIn = HarnessStatus::SignIn;

// A shell line printing `text` exactly, on standard error with `toStderr`.
std::string print(const std::string& text, bool toStderr = false) {
  // Single quotes keep the shell from expanding the text. A quote inside it closes the string,
  // adds an escaped quote and reopens, so it's becomes 'it'\''s'. Handing the text to %s keeps
  // printf from reading percent signs or backslashes in it. The newline at the end finishes the
  // shell line and is not printed.
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "printf '%s' " + quoted + "'" + (toStderr ? " >&2" : "") + "\n";
}

// A scripted reply to the sign-in command. The defaults let a table row give just standard output,
// or add standard error and an exit code.
struct Answer {
  Answer(std::string out, std::string err = "", int exit = 0) : out(std::move(out)), err(std::move(err)), exit(exit) {}
  std::string out;
  std::string err;
  int exit;
  std::string shell() const { return print(out) + print(err, true) + "exit " + std::to_string(exit) + "\n"; }
};

// Gives each test a temporary folder, with bin for the fake tools and home for settings and
// sessions, plus a clock moved by hand. Tests write their scripts first and call env() afterwards,
// because env() looks the tools up on the spot and an environment taken earlier does not learn of
// a later tool.
class DetectTest : public ::testing::Test {
 protected:
  fs::path bin() const { return dir_ / "bin"; }
  fs::path home() const { return dir_ / "home"; }

  // A fake tool: `version` runs for "--version", `signIn` for anything else.
  void tool(Harness harness, const std::string& version, const std::string& signIn) {
    // Both bodies are pasted straight before else and fi, so each must end in a newline and hold
    // at least one command; a colon serves where a branch has nothing to do. Calling this again
    // for the same harness replaces the script.
    writeScript(bin() / executableName(harness),
                "#!/bin/sh\nif [ \"$1\" = --version ]; then\n" + version + "else\n" + signIn + "fi\n");
  }
  // A file under the home folder.
  fs::path write(const std::string& relative, const std::string& content) {
    const fs::path file = home() / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
    return file;
  }
  void writeScript(const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    // The unnamed stream closes at the end of this statement. That flushes the script and releases
    // the file before it is run, since Linux refuses to execute a file still open for writing.
    std::ofstream(file) << body;
    fs::permissions(file, fs::perms(0755));
  }

  // The tools found on the temporary PATH, as the launch environment finds them.
  LaunchEnvironment env() const {
    LaunchEnvironment e;
    // The fake tools' folder comes first so that they win, and the system folders follow because
    // the scripts need sleep, touch, ls and wc.
    e.base = {{"PATH", bin().string() + ":/usr/bin:/bin"}, {"HOME", home().string()}};
    for (Harness h : allCases<Harness>)
      if (auto found = LaunchEnvironment::which(executableName(h), e.base.at("PATH"))) e.executables[h] = *found;
    e.paths = Paths{dir_ / "data", home()};
    return e;
  }

  testing::TempDir dir_;
  async::ManualClock clock_{testing::kNow};
  // Three time-outs, which tests with slow tools replace, and the address of clock_, so that
  // advancing clock_ moves the time detection sees.
  Detect::Probes probes_{{5s, 5s, 5s}, {}, &clock_};
};

TEST_F(DetectTest, MissingToolsRunNoProbeAndKeepTheirFragileFlag) {
  for (Harness h : allCases<Harness>) {
    const auto s = Detect::status(h, env(), probes_);
    // The whole status is compared, so the single note also shows that a harness's usual notes are
    // left out when its tool is missing.
    EXPECT_EQ(s, (HarnessStatus{h, std::nullopt, std::nullopt, SignIn::unknown, std::nullopt,
                                h == Harness::cursor || h == Harness::opencode || h == Harness::copilot,
                                {"Not installed"}}))
        << executableName(h);
  }
}

struct SignInCase {
  Harness harness;
  Answer answer;
  SignIn signIn;
  std::optional<Billing> billing;
  std::vector<std::string> notes;
};

TEST_F(DetectTest, SignInProbesAreReadByHarness) {
  const std::string apiKeyNote = "Signed in with an API key: every send is billed per token.";
  const std::string cursorNote = "Print mode cannot ask for permission, so Cursor refuses commands that need approval.";
  const std::string grokNote = "Runs on your Grok plan. Edits go through; a command that needs approval is refused.";
  const std::string ombrelNote = "Runs the model in Ombrel's cloud. Off until you turn it on.";
  const auto plan = [](PlanID id) { return std::optional<Billing>(BillingPlan{std::move(id)}); };
  const auto key = [](Provider p) { return std::optional<Billing>(BillingAPIKey{p}); };
  const std::optional<Billing> none;
  // An answer lists standard output, standard error and exit code. Codex's reply arrives on
  // standard error, while a sign-in line there leaves Cursor unknown. For Grok, "API key (grok.com
  // account)" still means the plan, but a bare "API key" means billing per token. For ombrel, a
  // name without an address is signedOut, and so is a full address with exit code 1. Claude Code
  // is unknown when the output is no JSON object, and signedOut when an object lacks a true
  // loggedIn.
  const SignInCase cases[] = {
      {Harness::claudeCode, {R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max"})"},
       SignIn::signedIn, plan({Provider::anthropic, "Claude Max plan"}), {}},
      {Harness::claudeCode, {R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":""})"},
       SignIn::signedIn, plan(PlanID::claude()), {}},
      {Harness::claudeCode, {R"({"loggedIn":true,"authMethod":"claude.ai"})"}, SignIn::signedIn,
       plan(PlanID::claude()), {}},
      {Harness::claudeCode, {R"({"loggedIn":true,"authMethod":"api_key"})"}, SignIn::signedIn,
       key(Provider::anthropic), {apiKeyNote}},
      {Harness::claudeCode, {R"({"loggedIn":true})"}, SignIn::signedIn, key(Provider::anthropic), {apiKeyNote}},
      // Claude Code exits 1 when signed out; the exit code is not looked at.
      {Harness::claudeCode, {R"({"loggedIn":false,"authMethod":"none"})", "", 1}, SignIn::signedOut, none, {}},
      {Harness::claudeCode, {"{}"}, SignIn::signedOut, none, {}},
      {Harness::claudeCode, {R"({"loggedIn":"yes"})"}, SignIn::signedOut, none, {}},
      {Harness::claudeCode, {"[]"}, SignIn::unknown, none, {}},
      {Harness::claudeCode, {"Logged in"}, SignIn::unknown, none, {}},
      {Harness::codex, {"", "Logged in using ChatGPT\n"}, SignIn::signedIn, plan(PlanID::chatgpt()), {}},
      {Harness::codex, {"", "API key configured - sk-proj-***efake\n"}, SignIn::signedIn, key(Provider::openai),
       {apiKeyNote}},
      {Harness::codex, {"", "Not logged in\n", 1}, SignIn::signedOut, none, {}},
      {Harness::codex, {"Checking...\n", "error: config broken\n", 1}, SignIn::unknown, none, {}},
      {Harness::cursor, {"Not logged in\n"}, SignIn::signedOut, none, {cursorNote}},
      {Harness::cursor, {"\xE2\x9C\x93 Logged in as ann@example.com\n"}, SignIn::signedIn, plan(PlanID::cursor()),
       {cursorNote}},
      {Harness::cursor, {"Run cursor-agent login first\n"}, SignIn::signedOut, none, {cursorNote}},
      {Harness::cursor, {"", "Logged in\n"}, SignIn::unknown, none, {cursorNote}},
      {Harness::grok, {"Logged in with an API key (grok.com account)\n"}, SignIn::signedIn, plan(PlanID::grok()),
       {grokNote}},
      {Harness::grok, {"Logged in with API key\ngrok-5\n"}, SignIn::signedIn, key(Provider::xai),
       {apiKeyNote, grokNote}},
      {Harness::grok, {"Logged in\ngrok-5\n"}, SignIn::signedIn, plan(PlanID::grok()), {grokNote}},
      {Harness::grok, {"Not logged in\n"}, SignIn::signedOut, none, {grokNote}},
      {Harness::grok, {"Please log in first\n"}, SignIn::signedOut, none, {grokNote}},
      {Harness::grok, {"grok-5\n"}, SignIn::unknown, none, {grokNote}},
      {Harness::ombrel, {"ann@example.com\n"}, SignIn::signedIn, plan(PlanID::ombrel()), {ombrelNote}},
      {Harness::ombrel, {"ann\n"}, SignIn::signedOut, none, {ombrelNote}},
      {Harness::ombrel, {"ann@example.com\n", "", 1}, SignIn::signedOut, none, {ombrelNote}},
  };
  for (const auto& c : cases) {
    // The fake is rewritten for each row. Its fixed 1.0 shows that a failed or unclear sign-in
    // does not disturb the version.
    tool(c.harness, print("1.0\n"), c.answer.shell());
    const auto s = Detect::status(c.harness, env(), probes_);
    const std::string label = std::string(executableName(c.harness)) + ": " + c.answer.out + c.answer.err;
    EXPECT_EQ(s.path, (bin() / executableName(c.harness)).string()) << label;
    EXPECT_EQ(s.version, "1.0") << label;
    EXPECT_EQ(s.signIn, c.signIn) << label;
    EXPECT_EQ(s.billing, c.billing) << label;
    EXPECT_EQ(s.notes, c.notes) << label;
  }
}

TEST_F(DetectTest, ToolsWithoutASignInProbeAreUnknownAndUnverified) {
  for (Harness h : {Harness::opencode, Harness::copilot}) {
    // Were the sign-in branch run, the tool would say it is signed in.
    tool(h, print("1.0\n"), print("Logged in\n"));
    const auto s = Detect::status(h, env(), probes_);
    EXPECT_EQ(s.signIn, SignIn::unknown);
    EXPECT_EQ(s.billing, std::nullopt);
    EXPECT_TRUE(s.fragile);
    EXPECT_EQ(s.notes, std::vector<std::string>{"Written from public docs; not verified on this computer."});
  }
}

TEST_F(DetectTest, VersionIsTheFirstLineWithText) {
  // Blank lines are skipped and the chosen one is trimmed, its carriage return included. A byte
  // that is not valid UTF-8 becomes the replacement character, and escape sequences vanish. Long
  // text is cut to 80 characters: 500 sevens give 79 and an ellipsis. The literals are split after
  // \xFF because a hex escape would otherwise take in the digit that follows.
  const std::pair<std::string, std::string> cases[] = {
      {"\n  \t 2.1.346 (Claude Code) \t\nsecond\n", "2.1.346 (Claude Code)"},
      {"   \n\t\nv9", "v9"},
      {"codex-cli 0.171.0\r\n", "codex-cli 0.171.0"},
      {"GitHub Copilot CLI 1.0.102.\nRun 'copilot update' to check for updates.\n", "GitHub Copilot CLI 1.0.102."},
      {"\xFF" "1.0\n", "\xEF\xBF\xBD" "1.0"},
      {"\x1B[1m3.0\x1B[0m\n", "3.0"},
      {std::string(500, '7'), std::string(79, '7') + "\xE2\x80\xA6"},
      {"", ""},
      {" \n", ""},
  };
  for (const auto& [output, version] : cases) {
    tool(Harness::opencode, print(output) + print("1.0 on stderr\n", true), ":\n");
    // An empty version is still a value: the tool ran and printed nothing usable. One that cannot
    // start gives std::nullopt instead.
    EXPECT_EQ(Detect::status(Harness::opencode, env(), probes_).version, version) << output;
  }
}

TEST_F(DetectTest, AToolThatCannotStartGivesNoAnswer) {
  for (Harness h : allCases<Harness>) tool(h, print("1.0\n"), print("Logged in\n"));
  // The interpreter is gone, as when a tool's runtime was uninstalled.
  for (Harness h : {Harness::claudeCode, Harness::cursor, Harness::grok, Harness::ombrel})
    writeScript(bin() / executableName(h), "#!/nonexistent/node\n");
  const std::pair<Harness, std::vector<std::string>> cases[] = {
      {Harness::claudeCode, {}},
      {Harness::cursor, {"Print mode cannot ask for permission, so Cursor refuses commands that need approval."}},
      {Harness::grok, {"Runs on your Grok plan. Edits go through; a command that needs approval is refused."}},
      {Harness::ombrel, {"Runs the model in Ombrel's cloud. Off until you turn it on."}},
  };
  for (const auto& [h, notes] : cases) {
    const auto s = Detect::status(h, env(), probes_);
    // The script exists and is executable, so the lookup succeeds; the failure comes when the
    // system looks for the interpreter.
    EXPECT_TRUE(s.path.has_value()) << executableName(h);
    EXPECT_EQ(s.version, std::nullopt) << executableName(h);
    EXPECT_EQ(s.signIn, SignIn::unknown) << executableName(h);
    EXPECT_EQ(s.billing, std::nullopt) << executableName(h);
    EXPECT_EQ(s.notes, notes) << executableName(h);
  }
}

TEST_F(DetectTest, AHangingProbeIsKilledWithItsGroupAtItsTimeOut) {
  const fs::path pids = dir_ / "pids";
  // Each probe leaves a grandchild holding the output pipes, then hangs. The
  // grandchild is noted before the probe prints: once its output is read, the
  // kill at the time-out cannot come between the two.
  const auto hang = [&](const std::string& output) {
    // $! is the process id of the sleep just started. It is appended because several probes write
    // to the same file. wait then blocks on that sleep, so the script would run for a minute if
    // left alone.
    return "sleep 60 &\necho $! >> " + pids.string() + "\n" + output + "wait\n";
  };
  // Codex hangs in both branches and ombrel only at sign-in, so three sleeps are started: two by
  // the first status call and one by the second.
  tool(Harness::codex, hang(print("codex-cli 0.171.0\n")), hang(print("Logged in using ChatGPT\n", true)));
  tool(Harness::ombrel, print("1.0\n"), hang(print("ann@example.com\n")));
  // Long enough for a loaded machine to start the script and print.
  probes_.timeouts = {1s, 1s, 1s};

  // What the codex probes printed before the kill is still read.
  const auto codex = Detect::status(Harness::codex, env(), probes_);
  EXPECT_EQ(codex.version, "codex-cli 0.171.0");
  EXPECT_EQ(codex.signIn, SignIn::signedIn);
  // A killed whoami exits 137: no usable sign-in.
  EXPECT_EQ(Detect::status(Harness::ombrel, env(), probes_).signIn, SignIn::signedOut);

  std::ifstream in(pids);
  int count = 0;
  for (pid_t pid; in >> pid; ++count) EXPECT_TRUE(testing::processGoneSoon(pid)) << pid;
  // Without this count, an empty or missing file would let the loop pass with nothing checked.
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(Spawn::live().empty());
}

TEST_F(DetectTest, DoctorExaminesTheHarnessesInParallel) {
  // Each version probe waits until all seven have started; run one after
  // another, the first would give up waiting and say so.
  const fs::path started = dir_ / "started";
  fs::create_directories(started);
  for (Harness h : allCases<Harness>) {
    const std::string name(executableName(h));
    // A script leaves the loop once seven files are there. Otherwise it gives up after 400 rounds
    // of 0.02 seconds, at least 8 seconds in all, and prints "alone", so a serial run fails on the
    // version text.
    tool(h,
         "touch " + started.string() + "/" + name + "\ni=0\nwhile [ $(ls " + started.string() +
             " | wc -l) -lt 7 ]; do\n  i=$((i+1)); [ $i -gt 400 ] && { echo alone; exit 0; }\n  sleep 0.02\ndone\n"
             "echo together\n",
         print("ann@example.com\n"));
  }
  // Well above those 8 seconds, so a probe left waiting can still print its word before it is
  // killed.
  probes_.timeouts = {30s, 30s, 30s};
  const auto report = Detect::doctor(env(), false, probes_);
  ASSERT_EQ(report.harnesses.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(report.harnesses[i].harness, allCases<Harness>[i]);
    EXPECT_EQ(report.harnesses[i].version, "together") << executableName(allCases<Harness>[i]);
  }
}

TEST_F(DetectTest, DoctorOrdersHarnessesWhateverFinishesFirst) {
  // The first harnesses answer last.
  int delay = 7;
  // The delays fall from 0.7 to 0.1 seconds in the order of allCases, so the answers arrive
  // roughly in reverse. A report filled in order of completion would fail the comparison below.
  for (Harness h : allCases<Harness>)
    tool(h, "sleep 0." + std::to_string(delay--) + "\necho 1.0\n", print("ann@example.com\n"));
  const auto report = Detect::doctor(env(), true, probes_);
  ASSERT_EQ(report.harnesses.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(report.harnesses[i].harness, allCases<Harness>[i]);
  EXPECT_TRUE(report.onDeviceModel);
  EXPECT_TRUE(report.ombrel);
}

TEST_F(DetectTest, OmbrelFlagNeedsAnInstalledToolNotSignedOut) {
  // Three states in turn: no tool, a tool whose answer counts as signed out, and one that cannot
  // start. The last leaves the sign-in unknown, which is enough for the flag.
  EXPECT_FALSE(Detect::doctor(env(), false, probes_).ombrel);
  tool(Harness::ombrel, print("1.0\n"), print("nobody\n"));
  EXPECT_FALSE(Detect::doctor(env(), false, probes_).ombrel);
  writeScript(bin() / "ombrel", "#!/nonexistent/node\n");
  EXPECT_TRUE(Detect::doctor(env(), false, probes_).ombrel);
}

TEST_F(DetectTest, DoctorNotesWhatItRoutesAroundAndCountsSessions) {
  write(".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":"https://gateway.example.com/v1"}})");
  write(".codex/config.toml", "model_provider = 'oss'\n");
  const fs::path session = write(".claude/projects/-home-ann-app/s1.jsonl",
                                 R"({"type":"user","cwd":"/home/ann/app","sessionId":"s1","message":)"
                                 R"({"role":"user","content":"fix the login page"}})"
                                 "\n");
  // A file just written carries the real time, while the window is measured on clock_. One minute
  // before kNow puts the session inside it.
  testing::setModified(session, testing::kNow - 60);

  auto e = env();
  // Set by hand, since env() fills in no dropped names. There are six: the note gives the full
  // count but names just the first four.
  e.dropped = {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "CODEX_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL",
               "XAI_API_KEY"};
  const auto report = Detect::doctor(e, false, probes_);
  // The order is compared too: Claude Code's settings, then Codex's, then the shell. The gateway
  // appears by its host alone, without scheme or path.
  EXPECT_EQ(report.routedAround,
            (std::vector<std::string>{
                "Claude Code: your user settings send requests to gateway.example.com. Orvane's agents go to "
                "api.anthropic.com.",
                "Codex: your config sets model_provider to oss. Orvane pins it to openai for its agents.",
                "Your shell exports 6 endpoint or credential variables (ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL, "
                "CODEX_API_KEY, OPENAI_API_KEY). Orvane leaves them out of its agents. To use an API key, save it in "
                "Orvane's settings."}));
  EXPECT_EQ(report.discoveredSessions, 1);

  // A session older than fourteen days no longer counts.
  clock_.advance(async::seconds(Discovery::window));
  // The session is now the whole window plus 60 seconds old, so it falls out.
  EXPECT_EQ(Detect::doctor(e, false, probes_).discoveredSessions, 0);
}

TEST_F(DetectTest, DroppedAndProviderNotesByCount) {
  struct Case {
    std::vector<std::string> dropped;
    std::optional<std::string> config;
    std::vector<std::string> notes;
  };
  // A count of one takes the singular noun. The advice on saving an API key appears for
  // XAI_API_KEY but not for ANTHROPIC_BASE_URL. For Codex, openai needs no note, an empty provider
  // does, and a key under a table header is ignored.
  const Case cases[] = {
      {{"XAI_API_KEY"}, std::nullopt,
       {"Your shell exports 1 endpoint or credential variable (XAI_API_KEY). Orvane leaves them out of its agents. "
        "To use an API key, save it in Orvane's settings."}},
      {{"ANTHROPIC_BASE_URL"}, std::nullopt,
       {"Your shell exports 1 endpoint or credential variable (ANTHROPIC_BASE_URL). Orvane leaves them out of its "
        "agents."}},
      {{}, "model_provider = \"openai\"\n", {}},
      {{}, "model_provider = \"\"\n",
       {"Codex: your config sets model_provider to . Orvane pins it to openai for its agents."}},
      {{}, "[profiles.x]\nmodel_provider = \"oss\"\n", {}},
  };
  for (const auto& c : cases) {
    // Clears the previous row's config; a row without one writes nothing and would otherwise
    // inherit it.
    fs::remove_all(home());
    if (c.config) write(".codex/config.toml", *c.config);
    auto e = env();
    e.dropped = c.dropped;
    EXPECT_EQ(Detect::doctor(e, false, probes_).routedAround, c.notes) << c.config.value_or("");
  }
}

TEST(DetectCodexProvider, ReadsTheTopLevelKeyOnly) {
  // Quotes of either kind are optional, and spaces, a trailing comment and a carriage return are
  // dropped. A bare model_provider without an equals sign is passed over and the search goes on,
  // but the first table header ends it, even when indented. An empty string is a found value and
  // differs from std::nullopt, which also covers invalid UTF-8.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"model = \"gpt-6\"\nmodel_provider = \"openai\"\n", "openai"},
      {"model_provider='ollama'\n", "ollama"},
      {"  model_provider =   oss  \n", "oss"},
      {"model_provider = \"azure\" # work account\n", "azure"},
      {"model_provider = \"azure\"\r\n", "azure"},
      {"model_provider\nmodel_provider = \"later\"\n", "later"},
      {"model_providers.fake.base_url = \"http://x\"\nmodel_provider = \"fake\"\n", "fake"},
      {"model_provider = \"\"\n", ""},
      {"[model_providers.fake]\nmodel_provider = \"fake\"\n", std::nullopt},
      {"  [profiles]\nmodel_provider = \"fake\"\n", std::nullopt},
      {"model = \"gpt-6\"\n", std::nullopt},
      {"model_provider = \"\xFF\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [config, provider] : cases) {
    testing::TempDir home;
    home.write(".codex/config.toml", config);
    EXPECT_EQ(Detect::codexProvider(Paths{home / "data", home.path()}), provider) << config;
  }
  testing::TempDir empty;
  EXPECT_EQ(Detect::codexProvider(Paths{empty / "data", empty.path()}), std::nullopt);
  // A directory now stands where the file is expected. It exists but cannot be read as text, and
  // the result is the same as for a missing file.
  fs::create_directories(empty / ".codex/config.toml");
  EXPECT_EQ(Detect::codexProvider(Paths{empty / "data", empty.path()}), std::nullopt);
}

}  // namespace
}  // namespace kelvo
