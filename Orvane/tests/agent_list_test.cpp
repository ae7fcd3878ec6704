// The agent list's row texts and marks, the "can start" test the first run
// uses, and how a new report reaches the view (row changes, not resets).
#include "Orvane/agent_list.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "KelvoCore/plans.h"

namespace orvane {
namespace {

using kelvo::Harness;
using kelvo::HarnessStatus;
using SignIn = HarnessStatus::SignIn;

// Installed is expressed through the path alone, so a case can pair a missing tool with a sign-in,
// a plan or a version and check that these are disregarded.
HarnessStatus tool(Harness harness, bool installed, SignIn signIn, std::optional<kelvo::Billing> billing = {},
                   std::optional<std::string> version = {}) {
  HarnessStatus s;
  s.harness = harness;
  if (installed) s.path = "/usr/bin/tool";
  s.signIn = signIn;
  s.billing = std::move(billing);
  s.version = std::move(version);
  return s;
}

// A missing tool reads "Not found" whatever else is known of it. The plan appears only when signed
// in, while the version also appears when signed out; absent parts leave no separator behind. An
// unknown sign-in still gets the filled mark.
TEST(AgentList, MarkAndDetailOfEachState) {
  const kelvo::Billing plan = kelvo::BillingPlan{kelvo::PlanID::claude()};
  // Taken from the library's own label, so a renamed plan does not break the expected texts.
  const std::string planName = kelvo::label(plan);
  struct Case {
    HarnessStatus status;
    AgentList::Mark mark;
    std::string detail;
  } cases[] = {
      {tool(Harness::codex, false, SignIn::signedIn, plan, "1.0"), AgentList::Mark::dot, "Not found"},
      {tool(Harness::codex, true, SignIn::signedIn), AgentList::Mark::filled, "Signed in"},
      {tool(Harness::codex, true, SignIn::signedIn, plan, "2.1.0"), AgentList::Mark::filled,
       "Signed in \u00B7 " + planName + " \u00B7 2.1.0"},
      {tool(Harness::codex, true, SignIn::signedOut, plan, "0.9"), AgentList::Mark::outline,
       "Not signed in \u00B7 0.9"},
      {tool(Harness::codex, true, SignIn::unknown, plan), AgentList::Mark::filled, "Sign-in unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentList::mark(c.status), c.mark) << c.detail;
    EXPECT_EQ(AgentList::detail(c.status), c.detail);
  }
}

// One usable tool is enough, and an unknown sign-in counts as usable. In the last case the first
// tool is signed out and the second is missing, so only the third makes the list usable.
TEST(AgentList, StartNeedsAnInstalledToolThatIsNotSignedOut) {
  struct Case {
    const char* name;
    std::vector<HarnessStatus> tools;
    bool usable;
  } cases[] = {
      {"empty report", {}, false},
      {"nothing installed", {tool(Harness::claudeCode, false, SignIn::signedIn)}, false},
      {"only signed out", {tool(Harness::claudeCode, true, SignIn::signedOut)}, false},
      {"unknown sign-in", {tool(Harness::claudeCode, true, SignIn::unknown)}, true},
      {"one of several",
       {tool(Harness::claudeCode, true, SignIn::signedOut), tool(Harness::codex, false, SignIn::signedIn),
        tool(Harness::grok, true, SignIn::signedIn)},
       true},
  };
  // A new list for each case, so no result depends on the report before it.
  for (const auto& c : cases) {
    AgentList list;
    list.setReport(kelvo::DoctorReport{c.tools, {}});
    EXPECT_EQ(list.anyUsable(), c.usable) << c.name;
  }
}

TEST(AgentList, RowsShowTheReportInItsOrder) {
  AgentList list;
  HarnessStatus cursor = tool(Harness::cursor, true, SignIn::signedIn);
  cursor.fragile = true;
  HarnessStatus copilot = tool(Harness::copilot, false, SignIn::unknown);
  copilot.fragile = true;
  list.setReport(kelvo::DoctorReport{{cursor, copilot}, {"Your Codex sandbox setting is ignored."}});

  ASSERT_EQ(list.rowCount(), 2);
  const auto row = [&](int r, int role) { return list.data(list.index(r), role); };
  EXPECT_EQ(row(0, AgentList::NameRole).toString(), "Cursor");
  EXPECT_EQ(row(0, AgentList::MarkRole).toString(), "filled");
  EXPECT_TRUE(row(0, AgentList::FragileRole).toBool());
  // The fragile note is spoken between the name and the sign-in state.
  EXPECT_EQ(row(0, AgentList::AccessibleRole).toString(), "Cursor, may break when it updates, Signed in");
  // A fragile tool that is not installed never shows the fragile note.
  EXPECT_FALSE(row(1, AgentList::FragileRole).toBool());
  EXPECT_FALSE(row(1, AgentList::InstalledRole).toBool());
  EXPECT_EQ(row(1, AgentList::MarkRole).toString(), "dot");
  EXPECT_EQ(list.routedAround(), QStringList{"Your Codex sandbox setting is ignored."});
}

// Only the first tool goes from signed out to signed in, so one dataChanged for row 0 is expected.
// A reset would make a view drop its rows and rebuild them.
TEST(AgentList, ANewReportOfTheSameToolsChangesOnlyTheRowsThatDiffer) {
  AgentList list;
  list.setReport(kelvo::DoctorReport{
      {tool(Harness::claudeCode, true, SignIn::signedOut), tool(Harness::codex, false, SignIn::unknown)}, {}});
  // The spies start after the first report, so the signals it sends are not counted.
  QSignalSpy reset(&list, &QAbstractItemModel::modelReset);
  QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
  QSignalSpy usable(&list, &AgentList::anyUsableChanged);
  QSignalSpy notes(&list, &AgentList::routedAroundChanged);

  list.setReport(kelvo::DoctorReport{
      {tool(Harness::claudeCode, true, SignIn::signedIn), tool(Harness::codex, false, SignIn::unknown)}, {}});
  EXPECT_EQ(reset.count(), 0);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 0);
  // Before this report one tool was signed out and the other missing, so anyUsable turns from
  // false to true.
  EXPECT_EQ(usable.count(), 1);
  // Both reports carry an empty list of notes, so nothing is announced.
  EXPECT_EQ(notes.count(), 0);

  // Without a report the rows themselves go, which is a reset and not a row change; the count of 1
  // is this one, as the update above caused none.
  list.setReport(std::nullopt);
  EXPECT_EQ(reset.count(), 1);
  EXPECT_EQ(list.rowCount(), 0);
  EXPECT_FALSE(list.anyUsable());
}

}  // namespace
}  // namespace orvane
