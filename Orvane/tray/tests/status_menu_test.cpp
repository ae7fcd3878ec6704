// The status menu as data: its items for a fleet, the status line, the plan
// lines, cut titles, doubled ampersands and the reset dates.
#include "Orvane/tray/status_menu.h"

#include <gtest/gtest.h>

#include "Orvane/tray/relative_date.h"
#include "Orvane/tray/tests/fleet.h"

namespace orvane {
namespace {

using kelvo::AgentPhase;
using kelvo::Provider;
using kelvo::UsageWindow;
using testing::kNow;

// Flattens a menu into plain strings, so one comparison checks both order and wording. A separator
// becomes "---", and submenus are not visited.
std::vector<std::string> titles(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const MenuItem& item : items)
    out.push_back(item.kind == MenuItem::Kind::separator ? "---" : item.title.toStdString());
  return out;
}

TEST(StatusMenu, ListsWorkingAgentsWithStopAndThePlans) {
  kelvo::FleetState state;
  // The agent with the later time is added second but expected first in the list below.
  testing::add(state, testing::agent("old", "Older work", AgentPhase::working, kNow - 600));
  testing::add(state, testing::agent("new", "Fix R&D build <b>now</b>", AgentPhase::working, kNow - 60));
  testing::add(state, testing::agent("ask", "Asks something", AgentPhase::needsYou));
  testing::add(state, testing::agent("done", "Finished one", AgentPhase::idle));
  // 0.734 used leaves 26.6 percent, shown as 27. The extra 30 seconds keep the reset above three
  // whole hours, because relative dates drop the remainder.
  state.plans["openai"] = testing::plan(Provider::openai, "Pro", {UsageWindow{"5h", 0.734, kNow + 3 * 3600 + 30}});
  state.plans["anthropic"] = testing::plan(Provider::anthropic, "Max", {UsageWindow{"week", 0.2, std::nullopt}});
  // A plan with no usage windows has no line, so "Aa" is missing from the expected titles.
  state.plans["cursor"] = testing::plan(Provider::cursor, "Aa", {});

  // The first flag tells whether the helper is up and the second whether an updater exists. Then
  // come the shortcut of the Ask item and the current time.
  const auto items = statusMenu(state, {true, false, "Alt+Space", kNow});
  // The checks below index into this order, so a new item near the top shifts all of them. The
  // waiting agent shows only in the Inbox count, and the idle one nowhere.
  const std::vector<std::string> expected = {
      "Ask…", "Inbox (1)", "---", "2 working", "Fix R&&D build <b>now</b>", "Older work",
      "Max: 80% left", "Pro: 27% left, resets in 3 hours", "---", "Settings…", "Check for Updates…", "About Orvane", "---",
      "Quit Orvane"};
  EXPECT_EQ(titles(items), expected);

  // Index 4 is the first item after Ask, Inbox, the separator and the status line, here the agent
  // "new".
  const MenuItem& working = items[4];
  ASSERT_EQ(working.submenu.size(), 1u);
  EXPECT_EQ(working.submenu[0].title, "Stop");
  EXPECT_EQ(working.submenu[0].command, MenuCommand::stop);
  EXPECT_EQ(working.submenu[0].agent, "new");
  EXPECT_EQ(items[0].shortcut, "Alt+Space");
  EXPECT_EQ(items[0].command, MenuCommand::ask);
  EXPECT_FALSE(items[3].enabled) << "the status line";
  EXPECT_FALSE(items[7].enabled) << "a plan line";
  EXPECT_FALSE(items[10].enabled) << "no updater in this build";
  EXPECT_TRUE(statusMenu(state, {true, true, "", kNow})[10].enabled);
  EXPECT_EQ(items.back().command, MenuCommand::quit);
}

// Index 1 is the Inbox item and index 3 the status line in each menu here.
TEST(StatusMenu, StatusLineAndInboxCount) {
  kelvo::FleetState idle;
  testing::add(idle, testing::agent("a", "A", AgentPhase::idle));
  EXPECT_EQ(statusMenu(idle, {true, false, "", kNow})[3].title, "Nothing running");
  EXPECT_EQ(statusMenu(idle, {false, false, "", kNow})[3].title, "Helper starting");
  // The fifth field matters here with the helper down: false turns "Helper starting" into the text
  // about Connect.
  EXPECT_EQ(statusMenu(idle, {false, false, "", kNow, false})[3].title, "Helper waits for Connect")
      << "the first run, before its Connect";
  // With nobody waiting the title has no count, rather than "(0)".
  EXPECT_EQ(statusMenu(idle, {true, false, "", kNow})[1].title, "Inbox");

  kelvo::FleetState asking;
  for (const char* id : {"a", "b", "c"}) testing::add(asking, testing::agent(id, id, AgentPhase::needsYou));
  EXPECT_EQ(statusMenu(asking, {true, false, "", kNow})[1].title, "Inbox (3)");
  EXPECT_EQ(accessibilityValue(needsYouCount(asking)), "3 need you");
  // The wording does not change for one: it stays "need", not "needs".
  EXPECT_EQ(accessibilityValue(1), "1 need you");
  EXPECT_EQ(accessibilityValue(0), "Nothing needs you");
}

TEST(StatusMenu, PlanLines) {
  struct Row {
    // A row without a line expects planLine to return nothing, which differs from an empty text.
    std::vector<UsageWindow> windows;
    std::optional<std::string> line;
  };
  const double hour = 3600, day = 86400;
  // What is left is 100 minus the used percentage, then rounded: 0.995 leaves 0.5, shown as 1. A
  // reset 25 hours away reads "tomorrow". When the highest window has no reset, the line names
  // none and does not borrow the other window's.
  const Row rows[] = {
      {{{"w", 0.734, std::nullopt}}, "Pro: 27% left"},
      {{{"w", 0.745, std::nullopt}}, "Pro: 26% left"},  // 25.5 rounds away from zero
      {{{"w", 1.2, std::nullopt}}, "Pro: -20% left"},   // not clamped
      {{{"w", 0.995, std::nullopt}}, "Pro: 1% left"},
      // The reset of the highest window; on a tie the first one's.
      {{{"a", 0.5, kNow + 2 * hour}, {"b", 0.8, kNow + day + hour}}, "Pro: 20% left, resets tomorrow"},
      {{{"a", 0.8, kNow + 2 * hour}, {"b", 0.8, kNow + day + hour}}, "Pro: 20% left, resets in 2 hours"},
      {{{"a", 0.5, kNow + 2 * hour}, {"b", 0.8, std::nullopt}}, "Pro: 20% left"},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto line = planLine(testing::plan(Provider::anthropic, "Pro", row.windows), kNow);
    // Both sides are compared as optionals, so a missing line and a wrong text both fail.
    EXPECT_EQ(line ? std::optional(line->toStdString()) : std::nullopt, row.line)
        << (row.line ? *row.line : "no line");
  }
}

// By provider key the order would be Pro, Max, R&D; the expected order follows the plan names
// instead.
TEST(StatusMenu, PlansInNameOrderWhateverTheirProviders) {
  kelvo::FleetState state;
  state.plans["anthropic"] = testing::plan(Provider::anthropic, "Pro", {UsageWindow{"w", 0.5, std::nullopt}});
  state.plans["openai"] = testing::plan(Provider::openai, "Max", {UsageWindow{"w", 0.5, std::nullopt}});
  state.plans["xai"] = testing::plan(Provider::xai, "R&D", {UsageWindow{"w", 0.5, std::nullopt}});
  const auto items = statusMenu(state, {true, false, "", kNow});
  // With no working agents the plan lines start right after the status line, at index 4.
  EXPECT_EQ(items[4].title, "Max: 50% left");
  EXPECT_EQ(items[5].title, "Pro: 50% left");
  // Qt takes a single ampersand in a menu title as a mnemonic mark, so a literal one has to be
  // doubled.
  EXPECT_EQ(items[6].title, "R&&D: 50% left");
}

// Appends whole pieces, so a character made of several scalars stays intact. Zero or less gives an
// empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(StatusMenu, TitlesAreCutAtFortyEightUserPerceivedCharacters) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, five scalars
  const std::string accented = "e\u0301";                                    // one character, two scalars
  // One character made of two regional indicators; two flags in a row must still be split into
  // pairs.
  const std::string flag = "\U0001F1EB\U0001F1F7";
  struct Row {
    std::string title;
    std::string shown;
  };
  // The limit includes the ellipsis: 48 characters pass unchanged, while 49 become the first 47
  // and "…". In the longer flag row, 46 letters, two flags and "b" make 49, so the cut falls
  // between the flags. Markup stays literal text.
  const Row rows[] = {
      {repeat("a", 48), repeat("a", 48)},
      {repeat("a", 49), repeat("a", 47) + "…"},
      {repeat(family, 48), repeat(family, 48)},
      {repeat(family, 49), repeat(family, 47) + "…"},
      {repeat(accented, 49), repeat(accented, 47) + "…"},
      {repeat("a", 46) + flag + flag, repeat("a", 46) + flag + flag},
      {repeat("a", 46) + flag + flag + "b", repeat("a", 46) + flag + "…"},
      {"<img src=http://x/y.png> & <b>bold</b>", "<img src=http://x/y.png> && <b>bold</b>"},
  };
  for (const Row& row : rows) {
    kelvo::FleetState state;
    testing::add(state, testing::agent("a", row.title, AgentPhase::working));
    EXPECT_EQ(statusMenu(state, {true, false, "", kNow})[4].title.toStdString(), row.shown) << row.title;
  }
}

TEST(RelativeDate, NamesTheLargestWholeUnit) {
  struct Row {
    double offset;
    const char* text;
  };
  // Remainders are dropped, not rounded: 90 seconds is one minute, and 20 seconds short of three
  // hours is two hours. One day either way has its own word, and eight days count as one whole
  // week.
  const Row rows[] = {
      {3 * 3600 + 20, "in 3 hours"}, {3 * 3600 - 20, "in 2 hours"}, {86400 + 3600, "tomorrow"},
      {2 * 86400, "in 2 days"},      {45, "in 45 seconds"},          {90, "in 1 minute"},
      {-3 * 3600, "3 hours ago"},    {-86400, "yesterday"},          {8 * 86400, "next week"},
  };
  for (const Row& row : rows) EXPECT_EQ(relativeDate(kNow + row.offset, kNow).toStdString(), row.text) << row.offset;
}

}  // namespace
}  // namespace orvane
