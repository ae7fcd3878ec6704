/*
 * Follows a task from typed text to an agent's turn. Fleet::folderName and Fleet::prompt are
 * checked on their own; the rest goes through ask, which picks a workspace, creates or continues
 * an agent, journals the turn and then starts the tool or leaves a question open. A recording
 * backend stands where the tool would run, so its requests show whether a turn was started. Asking
 * tests call ready() first, because it sets the backend before the fleet opens and then signs a
 * tool in.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "testing/routing.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Text is lowercased, split at punctuation and stripped of filler words, and the first four words
// left are joined with dashes. In the first case please, the and in drop out, auth.js splits in
// two, and js falls away as the fifth word. If no word is left, the name is "task".
TEST(FolderName, KeepsFourShortWordsThatAreNotStopWords) {
  const struct {
    std::string text, name;
  } cases[] = {
      {"Please fix the login page in auth.js", "fix-login-page-auth"},
      {"Please add the tests!", "add-tests"},
      {"!!!", "task"},
      {"the a an", "task"},
      {"", "task"},
      {"Fix ÉCOLE naïve café", "fix-école-naïve-café"},
      {"abcdefghijklmnopqrstuvwxyz fix", "fix"},    // 26 letters: left out
      {"abcdefghijklmnopqrs fix", "abcdefghijklmnopqrs-fix"},  // 19: kept
      {"v2 of 3rd build", "v2-3rd-build"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fleet::folderName(c.text), c.name) << c.text;
}

// Path separators, dots, control characters and leading dashes act as breaks between words, so
// none of them reaches the name.
TEST(FolderName, NothingInTheTextCanEscapeOrHideTheFolder) {
  const std::string hostile[] = {"../../etc/passwd", "/etc/cron.d/x",       ".hidden stuff", "-rf --no-preserve-root",
                                 "a\\b\nc\td",       "name\u202Egpj.exe", "\u200Bzero\u200Bwidth", "~/.ssh/id_rsa"};
  for (const auto& text : hostile) {
    const std::string name = Fleet::folderName(text);
    SCOPED_TRACE(text);
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name.front(), '.');
    EXPECT_NE(name.front(), '-');
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find(".."), std::string::npos);
    // Bytes from 0x80 up pass because names may hold letters such as é; the exact comparison below
    // is what shows that U+202E became a break. The loop uses unsigned char because isalnum is
    // undefined for negative values.
    for (unsigned char c : name) EXPECT_TRUE(c >= 0x80 || std::isalnum(c) || c == '-') << name;
  }
  EXPECT_EQ(Fleet::folderName("../../etc/passwd"), "etc-passwd");
  EXPECT_EQ(Fleet::folderName("name\u202Egpj.exe"), "name-gpj-exe");
}

TEST(FolderName, StaysWithinAFileNameLimit) {
  // Nineteen four-byte letters a word: four such words would pass 255 bytes.
  std::string word;
  for (int i = 0; i < 19; ++i) word += "\U0001D41A";
  const std::string name = Fleet::folderName(word + " " + word + " " + word + " " + word);
  // Each word is 76 bytes, so two with a dash make 153 and a third would make 230, over the limit
  // of 200. Whole words are left out, which also keeps a four-byte letter from being cut in half.
  // The limit on a word's length counts letters: 19 pass here despite their 76 bytes.
  EXPECT_LE(name.size(), 200u);
  EXPECT_EQ(name, word + "-" + word);
}

// Without attachments the text comes back unchanged. With them, a blank line and a heading come
// first, then one line per path with no line break at the end.
TEST(Prompt, ListsAttachmentsAfterTheText) {
  Ask ask;
  ask.text = "look at these";
  EXPECT_EQ(Fleet::prompt(ask), "look at these");
  ask.attachments = {"/a.png", "/b.txt"};
  EXPECT_EQ(Fleet::prompt(ask), "look at these\n\nAttached files (read them before you start):\n- /a.png\n- /b.txt");
}

// Gives the tests a fleet with one signed-in tool, Claude Code, and keeps hold of the backend so
// they can read which turns it was asked to start.
class Asking : public testing::FleetFixture {
 protected:
  Fleet& ready() {
    backends_ = {recorder_};
    Fleet& fleet = open();
    fleet.harnesses = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()})};
    return fleet;
  }

  // Runs the coroutine through onFleet and hands back its reply, so the tests read as plain calls.
  // The lambda can capture a by reference because a lives until the reply is returned.
  Reply ask(Ask a) {
    return onFleet([&]() -> async::awaitable<Reply> {
      auto awaited = co_await fleet_->ask(a);
      co_return awaited;
    });
  }
  Reply ask(std::string text, std::optional<std::string> workspace = std::nullopt) {
    Ask a;
    a.text = std::move(text);
    a.workspace = std::move(workspace);
    return ask(std::move(a));
  }

  // The host ties the two halves together: it is stored in the server's settings and is the key
  // under which its signed-in tools are found. It is copied into the Server, not moved, because
  // the key is still needed.
  void addServer(std::string name, std::string host) {
    Settings s = fleet_->state.settings;
    s.servers.push_back(Server{std::move(name), host, "/srv/app"});
    fleet_->emit(EventSettingsChanged{s});
    fleet_->remote[host] = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()})};
  }

  std::shared_ptr<testing::RecordingBackend> recorder_ = std::make_shared<testing::RecordingBackend>();
};

// Gives a fixed text when there is no error, so it can also serve as the message of a failed
// assertion.
std::string errorOf(const Reply& reply) {
  const auto* e = std::get_if<ReplyError>(&reply);
  return e ? e->message : "(no error)";
}

TEST_F(Asking, RefusalsJournalNothing) {
  Fleet& fleet = ready();
  const fs::path file = dir_.write("a-file", "x");
  addServer("build", "build.example.org");
  // Read after addServer, whose settings event moves the sequence number on.
  const int64_t before = fleet.state.seq;

  EXPECT_EQ(errorOf(ask(" \n\t ")), "Say what to do.");
  // The server word is taken off the text first, which leaves no task.
  EXPECT_EQ(errorOf(ask("@build")), "Say what to do.");
  EXPECT_EQ(errorOf(ask("fix it", file.string())), "That folder does not exist.");
  EXPECT_EQ(errorOf(ask("fix it", (dir_ / "missing").string())), "That folder does not exist.");
  fleet.harnesses.clear();
  EXPECT_NE(errorOf(ask("fix it", dir_.path().string())), "(no error)");  // nothing can run it
  EXPECT_EQ(fleet.state.seq, before);

  Settings privacy = fleet.state.settings;
  privacy.privacyMode = true;
  fleet.emit(EventSettingsChanged{privacy});
  // The same text was refused above for having no task, so the privacy check comes before the one
  // for empty text.
  EXPECT_EQ(errorOf(ask("@build")), "Privacy mode keeps agents on this computer. Turn it off to use build.");
}

TEST_F(Asking, ANewAgentGetsAFolderAndItsTurnStarts) {
  Fleet& fleet = ready();
  std::vector<std::string> journalledAtStart;
  // Reads the journal at the moment the backend is asked to start, which catches a tool started
  // ahead of its own journal entry.
  recorder_->onStart = [&] { journalledAtStart = testing::journalKinds(paths()); };
  const Reply reply = ask("  Please add the tests!  ");
  const auto* asked = std::get_if<ReplyAsked>(&reply);
  ASSERT_NE(asked, nullptr) << errorOf(reply);
  ASSERT_TRUE(std::holds_alternative<RouteRun>(asked->plan));

  const Agent& agent = fleet.state.agents.at(asked->agent);
  EXPECT_EQ(agent.title, "Please add the tests!");
  EXPECT_EQ(agent.workspace, (paths().workspaces() / "add-tests").string());
  EXPECT_TRUE(std::holds_alternative<OriginKelvo>(agent.origin));
  struct stat st {};
  ASSERT_EQ(::stat(agent.workspace.c_str(), &st), 0);
  // The new folder is open to its owner alone, with no rights for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(agent.turns.size(), 1u);
  EXPECT_EQ(agent.turns[0].ask, "Please add the tests!");
  // The tool runs once its start is journalled; the recording backend
  // refuses it, which ends the turn at once.
  ASSERT_EQ(recorder_->requests.size(), 1u);
  EXPECT_EQ(recorder_->requests[0].turn, agent.turns[0].id);
  EXPECT_EQ(journalledAtStart, (std::vector<std::string>{"agentCreated", "turnRouted", "turnStarted"}))
      << "the tool ran before the journal had its start";
  EXPECT_EQ(testing::journalKinds(paths()),
            (std::vector<std::string>{"agentCreated", "turnRouted", "turnStarted", "turnEnded"}));

  // The next folder for the same text takes the next free name.
  dir_.write("data/workspaces/add-tests-2", "a file in the way");
  // The first ask took add-tests and a plain file sits on add-tests-2, so this one gets
  // add-tests-3. An entry of either kind makes a name taken.
  const Reply second = ask("Please add the tests!");
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(second));
  EXPECT_EQ(fleet.state.agents.at(std::get<ReplyAsked>(second).agent).workspace,
            (paths().workspaces() / "add-tests-3").string());
}

TEST_F(Asking, AWorkspaceOrTheDefaultIsUsedAsGiven) {
  Fleet& fleet = ready();
  // A workspace named in the ask is used directly, with no folder made under the workspaces
  // directory.
  const Reply named = ask("fix it", dir_.path().string());
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(named));
  EXPECT_EQ(fleet.state.agents.at(std::get<ReplyAsked>(named).agent).workspace, dir_.path().string());

  Settings s = fleet.state.settings;
  s.defaultWorkspace = "/nowhere/yet";  // used without a check
  fleet.emit(EventSettingsChanged{s});
  // With no workspace in the ask, the default from the settings takes the place of a newly made
  // folder.
  const Reply byDefault = ask("fix it");
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(byDefault));
  EXPECT_EQ(fleet.state.agents.at(std::get<ReplyAsked>(byDefault).agent).workspace, "/nowhere/yet");
}

TEST_F(Asking, AServerTaskMakesARemoteAgentInTheServersFolder) {
  Fleet& fleet = ready();
  addServer("build", "build.example.org");
  // The server is stored as "build", so the match ignores case. The word is removed from the ask,
  // and the folder comes from the server's settings.
  const Reply reply = ask("@Build fix it");
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(reply)) << errorOf(reply);
  const Agent& agent = fleet.state.agents.at(std::get<ReplyAsked>(reply).agent);
  EXPECT_EQ(agent.origin, Origin(OriginRemote{"build.example.org"}));
  EXPECT_EQ(agent.workspace, "/srv/app");
  EXPECT_EQ(agent.turns.at(0).ask, "fix it");

  // An unknown server word is part of an ordinary task.
  const Reply plain = ask("@nosuch fix it", dir_.path().string());
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(plain));
  const Agent& local = fleet.state.agents.at(std::get<ReplyAsked>(plain).agent);
  EXPECT_TRUE(std::holds_alternative<OriginKelvo>(local.origin));
  EXPECT_EQ(local.turns.at(0).ask, "@nosuch fix it");
}

// The turn records the text with its attachment list, as Fleet::prompt builds it, not the bare
// text of the ask.
TEST_F(Asking, AttachmentsReachTheJournalledPrompt) {
  Fleet& fleet = ready();
  Ask a;
  a.text = "look";
  a.workspace = dir_.path().string();
  a.attachments = {"/a.png"};
  const Reply reply = ask(a);
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(reply));
  EXPECT_EQ(fleet.state.agents.at(std::get<ReplyAsked>(reply).agent).turns.at(0).ask,
            "look\n\nAttached files (read them before you start):\n- /a.png");
}

TEST_F(Asking, ACappedPlanOpensAQuestionInsteadOfStarting) {
  Fleet& fleet = ready();
  // Reports the plan as 99 percent used with an hour to go until its reset, which is enough for
  // the route to ask first.
  fleet.emit(EventPlanUsage{testing::planUsage(PlanID::claude(), 0.99, fleet.now() + 3600, fleet.now())});
  const Reply reply = ask("fix it", dir_.path().string());
  const auto* asked = std::get_if<ReplyAsked>(&reply);
  ASSERT_NE(asked, nullptr) << errorOf(reply);
  // The ask still succeeds: the agent and its turn exist, and the plan in the reply says that a
  // question must be answered before the tool runs.
  ASSERT_TRUE(std::holds_alternative<RouteAsk>(asked->plan));
  const Agent& agent = fleet.state.agents.at(asked->agent);
  ASSERT_TRUE(agent.openQuestion);
  const Question& q = fleet.state.questions.at(*agent.openQuestion);
  EXPECT_EQ(q.turn, agent.turns.at(0).id);
  EXPECT_TRUE(std::holds_alternative<QuestionKindPlanCap>(q.kind));
  EXPECT_TRUE(recorder_->requests.empty());
  EXPECT_TRUE(fleet.hasCapQuestion(agent.id, agent.turns.at(0).id));
}

// A new ask answers a follow-up question by itself, so that question closes. A permission still
// needs its own decision, so it stays open and the new turn waits.
TEST_F(Asking, ContinuingAnAgentClosesItsFollowUpQuestionButNotAPermission) {
  Fleet& fleet = ready();
  const AgentID agent = testing::addAgent(fleet, testing::candidateOf(Harness::claudeCode), OriginKelvo{},
                                          dir_.path().string());
  const struct {
    QuestionKind kind;
    bool closes;
  } cases[] = {{QuestionKindAgentAsked{}, true}, {QuestionKindProofMissed{}, true},
               {QuestionKindPermission{"Bash", std::nullopt}, false}};
  // The cases share one agent, and the permission comes last, so the turn it holds back cannot
  // affect the other two.
  for (const auto& c : cases) {
    const QuestionID q = QuestionID::make();
    fleet.emit(EventQuestionOpened{Question(q, agent, std::nullopt, c.kind, UntrustedText("?"), {}, true, fleet.now())});
    Ask a;
    a.text = "and now the docs";
    a.target = agent;
    const Reply reply = ask(a);
    ASSERT_TRUE(std::holds_alternative<ReplyAsked>(reply)) << errorOf(reply);
    EXPECT_EQ(std::get<ReplyAsked>(reply).agent, agent);
    EXPECT_EQ(fleet.state.questions.contains(q), !c.closes);
    // Closes the permission by hand, with no answer, so that no question stays open on the agent.
    if (!c.closes) fleet.emit(EventQuestionClosed{q, std::nullopt});
  }
  // All three asks named the agent as their target, so they added turns to it and created no
  // other.
  EXPECT_EQ(fleet.state.agents.size(), 1u);
  // The permission question held its turn back; the others started theirs.
  EXPECT_EQ(recorder_->requests.size(), 2u);
}

}  // namespace
}  // namespace kelvo
