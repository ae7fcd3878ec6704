// The Servers tab: names for new servers, status lines from reports, the
// on-show checks, Check Again, add and remove.
#include <gtest/gtest.h>

#include "Orvane/settings/server_name.h"
#include "Orvane/settings/servers_tab.h"
#include "Orvane/settings/tests/settings_fixture.h"

namespace orvane::settings {
namespace {

using namespace kelvo;

// Tests that care only about names share one host and folder; the folder default "~" is also what
// a blank folder field is saved as.
Server server(const char* name, const char* host = "me@box", const char* folder = "~") {
  return Server{name, host, folder};
}

// The path and the sign-in state vary separately, so a test can describe an agent that is signed
// in yet has no program on the server.
HarnessStatus status(Harness h, std::optional<std::string> path, HarnessStatus::SignIn signIn,
                     std::optional<Billing> billing) {
  HarnessStatus s;
  s.harness = h;
  s.path = std::move(path);
  s.signIn = signIn;
  s.billing = std::move(billing);
  return s;
}

// The name is the host's first label in lower case, without the user part. A label with a letter
// such as ü falls back to "server", and a taken name gets the first free number from 2 up.
TEST(ServerName, ComesFromTheHostAndStaysUniqueWithinThirtyTwoCharacters) {
  // One label exactly at the limit and one just below it. Both must be cut to 30 characters before
  // "-2" fits: 32 + 2 would be 34, and 31 + 2 would be 33.
  const std::string label32(32, 'a'), label31(31, 'b');
  struct Case {
    std::string host;
    std::vector<Server> existing;
    std::string name;
  };
  const std::vector<Case> cases{
      {"Build-01.lan", {}, "build-01"},
      {"me@Build-01.lan", {}, "build-01"},
      {"me@Büild.lan", {}, "server"},
      {"me@Büild.lan", {server("server"), server("server-2")}, "server-3"},
      {"build-01", {server("build-01")}, "build-01-2"},
      {label32 + ".lan", {server(label32.c_str())}, std::string(30, 'a') + "-2"},
      {label32, {server(label32.c_str()), server((std::string(30, 'a') + "-2").c_str())}, std::string(30, 'a') + "-3"},
      {label31, {server(label31.c_str())}, std::string(30, 'b') + "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string name = uniqueServerName(c.host, c.existing);
    EXPECT_EQ(name, c.name);
    EXPECT_TRUE(Server::validName(name));
  }
  // Ten thousand taken names still leave one within the limit.
  std::vector<Server> many{server(label32.c_str())};
  // Takes each name the numbering would try, with the label cut to make room for the suffix: 30
  // letters before "-2", 27 before "-9999".
  for (int n = 2; n < 10000; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    many.push_back(server((label32.substr(0, 32 - suffix.size()) + suffix).c_str()));
  }
  // The suffix "-10000" has 6 characters, so 26 letters stay and the name is again exactly 32
  // long.
  EXPECT_EQ(uniqueServerName(label32, many), label32.substr(0, 26) + "-10000");
}

class ServersTabTest : public SettingsFixture {
 protected:
  // Answers checkServer with `reports` by server name and every other request ok.
  void answerChecks(std::map<std::string, ServerReport> reports) {
    // The reports are captured by value because the daemon calls this after answerChecks has
    // returned.
    daemon->setAnswer([reports](const Request& r) -> std::optional<Reply> {
      if (auto* check = std::get_if<RequestCheckServer>(&r)) {
        auto it = reports.find(check->server.name);
        // No reply at all, which is not the same as an error: the row stays at "Checking…", and
        // the on-show checks queued behind it stay waiting.
        if (it == reports.end()) return std::nullopt;
        return ReplyServer{it->second};
      }
      return ReplyOk{};
    });
  }
  ServersTab& servers() {
    open(SettingsController::servers);
    return page<ServersTab>();
  }
  // A missing row gives a text of its own, so it can't pass for an empty status. It does end a
  // wait for anything other than "Checking…"; the comparison after the wait then fails.
  QString statusOf(ServersTab& tab, const char* name) {
    for (const QVariant& row : tab.servers())
      if (row.toMap()["name"] == name) return row.toMap()["status"].toString();
    return "(no row)";
  }
};

TEST_F(ServersTabTest, StatusLinesComeFromEachReport) {
  Settings s;
  s.servers = {server("plan"), server("none"), server("broken"), server("quiet")};
  connect(s);
  // Of these five only two reach the line: Claude Code with its plan's name, and Codex by name
  // alone, since its sign-in is unknown. Cursor is left out because it bills an API key, Grok
  // because it is signed out, and the last because it has no path, though it counts as signed in.
  ServerReport plan{server("plan"),
                    {status(Harness::claudeCode, "/bin/claude", HarnessStatus::SignIn::signedIn,
                            BillingPlan{PlanID{Provider::anthropic, "Claude Max"}}),
                     status(Harness::codex, "/bin/codex", HarnessStatus::SignIn::unknown, std::nullopt),
                     status(Harness::cursor, "/bin/cursor", HarnessStatus::SignIn::signedIn,
                            BillingAPIKey{Provider::cursor}),
                     status(Harness::grok, "/bin/grok", HarnessStatus::SignIn::signedOut, std::nullopt),
                     status(Harness::opencode, std::nullopt, HarnessStatus::SignIn::signedIn, std::nullopt)},
                    std::nullopt};
  ServerReport none{server("none"),
                    {status(Harness::codex, "/bin/codex", HarnessStatus::SignIn::signedOut, std::nullopt)},
                    std::nullopt};
  ServerReport broken{server("broken"), {}, "The connector is not on the server. Add it again in Settings."};
  answerChecks({{"plan", plan}, {"none", none}, {"broken", broken}});  // "quiet" never answers
  auto& tab = servers();
  // The checks run one at a time in list order, so once "broken" has its answer, "plan" and "none"
  // have theirs. "quiet" must stay last, or its silence would hold up the others.
  ASSERT_TRUE(waitUntil([&] { return statusOf(tab, "broken") != "Checking…"; }));
  EXPECT_EQ(statusOf(tab, "plan"), "Claude Code, Claude Max · Codex");
  EXPECT_EQ(statusOf(tab, "none"), "No agents signed in to a plan there.");
  EXPECT_EQ(statusOf(tab, "broken"), "The connector is not on the server. Add it again in Settings.");
  EXPECT_EQ(statusOf(tab, "quiet"), "Checking…");
  EXPECT_EQ(tab.servers()[0].toMap()["label"], "@plan");
  EXPECT_EQ(tab.servers()[0].toMap()["place"], "me@box:~");
}

TEST_F(ServersTabTest, OnShowChecksRunOneAtATimeWithoutInstallingAndSkipNothingOnANewTab) {
  Settings s;
  s.servers = {server("first"), server("second")};
  connect(s);
  answerChecks({});  // the first never answers
  // Opening the tab is enough to start the checks; nothing here presses a button.
  servers();
  const auto checks = seen<RequestCheckServer>(1);
  // Gives a second check time to arrive, so the count of one below is not merely an early one.
  drain();
  ASSERT_EQ(seen<RequestCheckServer>().size(), 1u) << "the second waits for the first";
  EXPECT_EQ(checks[0].server.name, "first");
  EXPECT_FALSE(checks[0].install);

  // Check Again installs, shows "Checking…" at once and fills the row.
  answerChecks({{"second", ServerReport{server("second"), {}, "It broke."}}});
  auto& tab = servers();
  tab.check("second");
  EXPECT_EQ(statusOf(tab, "second"), "Checking…");
  ASSERT_TRUE(waitUntil([&] { return statusOf(tab, "second") == "It broke."; }));
  bool installed = false;
  // Looks through all the checks because those sent on show are in the list too, and they never
  // install.
  for (const auto& c : seen<RequestCheckServer>()) installed |= c.install && c.server.name == "second";
  EXPECT_TRUE(installed);
}

TEST_F(ServersTabTest, AddTrimsNamesChecksWithInstallThenSavesAndSaysSo) {
  Settings s;
  s.servers = {server("build-01")};
  connect(s);
  // Two reports are needed: the on-show check asks about the server already in the list, and Add
  // asks about the new one under its new name.
  answerChecks({{"build-01-2", ServerReport{server("build-01-2"), {}, std::nullopt}},
                {"build-01", ServerReport{server("build-01"), {}, std::nullopt}}});
  auto& tab = servers();
  tab.setHost("  me@Build-01.lan\t");
  tab.setFolder("  ");
  ASSERT_TRUE(tab.canAdd());
  tab.add();
  EXPECT_TRUE(tab.busy());
  // While one add is under way a second can't start, even though the host is still in the field.
  EXPECT_FALSE(tab.canAdd());
  const auto saved = seen<RequestSettings>(1);
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(saved[0]._0.servers.size(), 2u);
  // The host is trimmed but keeps its capitals, while the name is made lower case and numbered
  // because "build-01" is taken. The blank folder becomes "~".
  EXPECT_EQ(saved[0]._0.servers[1], (Server{"build-01-2", "me@Build-01.lan", "~"}));
  ASSERT_TRUE(waitUntil([&] { return !tab.busy(); }));
  EXPECT_EQ(tab.message(), "Added. Start a task with @build-01-2.");
  EXPECT_EQ(tab.host(), "");
  EXPECT_EQ(tab.folder(), "  ") << "the folder field keeps its text";
  bool installed = false;
  for (const auto& c : seen<RequestCheckServer>()) installed |= c.install && c.server.name == "build-01-2";
  EXPECT_TRUE(installed);
}

TEST_F(ServersTabTest, AFailedAddSaysWhyAndSavesNothing) {
  struct Case {
    const char* name;
    std::function<std::optional<Reply>(const Request&)> answer;
    const char* message;
  };
  // Each case stops the add at another point. A sentence from the check is shown after the trimmed
  // host, a check without a report gets the tab's own sentence instead of the daemon's "Busy.",
  // and a refused save shows the daemon's sentence as it is.
  const std::vector<Case> cases{
      {"the check's sentence",
       [](const Request& r) -> std::optional<Reply> {
         if (std::holds_alternative<RequestCheckServer>(r))
           return ReplyServer{ServerReport{server("box"), {}, "ssh could not connect."}};
         return ReplyOk{};
       },
       "me@box: ssh could not connect."},
      {"no report",
       [](const Request&) -> std::optional<Reply> { return ReplyError{"Busy."}; }, "Orvane's helper did not answer."},
      // A save the daemon refused is never reported as added.
      {"a refused save",
       [](const Request& r) -> std::optional<Reply> {
         // The check must succeed here, or the add would end before it reached the save.
         if (std::holds_alternative<RequestCheckServer>(r)) return ReplyServer{ServerReport{server("box"), {}, std::nullopt}};
         return ReplyError{"The change could not be saved."};
       },
       "The change could not be saved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    daemon->setAnswer(c.answer);
    auto& tab = servers();
    tab.setHost(" me@box ");
    tab.add();
    ASSERT_TRUE(waitUntil([&] { return !tab.busy(); }));
    EXPECT_EQ(tab.message(), c.message);
    EXPECT_EQ(tab.host(), " me@box ") << "the host stays for another try";
    EXPECT_TRUE(model->state().settings.servers.empty());
  }
}

TEST_F(ServersTabTest, TheAddButtonWantsAValidHost) {
  connect();
  auto& tab = servers();
  // A host with a leading dash would be read by ssh as an option. Blanks around a host are
  // trimmed, but a line break is not: "box\n" is refused.
  for (const char* host : {"-oProxyCommand=x", "a b", "   ", "", "box\n"}) {
    tab.setHost(host);
    EXPECT_FALSE(tab.canAdd()) << host;
    // Called although canAdd() is false: add() has to refuse by itself and not rely on the button
    // being disabled.
    tab.add();
  }
  tab.setHost(" \tme@box.lan ");
  EXPECT_TRUE(tab.canAdd());
  drain();
  EXPECT_TRUE(seen<RequestCheckServer>().empty());
}

// Servers are removed by name alone, so both entries called "a" go, although their hosts differ.
TEST_F(ServersTabTest, RemoveSendsTheListWithoutEveryServerOfThatName) {
  Settings s;
  s.servers = {server("a"), server("b"), server("a", "other")};
  connect(s);
  // The on-show check stays unanswered, so the removal also has to work while a check is out.
  answerChecks({});
  servers().remove("a");
  const auto sent = seen<RequestSettings>(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]._0.servers, std::vector<Server>{server("b")});
}

}  // namespace
}  // namespace orvane::settings
