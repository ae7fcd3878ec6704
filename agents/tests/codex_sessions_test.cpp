/*
 * Checks how a thread's Codex log is found in the day folders and how the last rate limits in it
 * become a plan usage snapshot. The tests follow the three steps apart: finding the file, walking
 * its lines back from the end, and turning a limits object into windows, overage and a limited
 * flag. Logs are written to temporary directories or read from recordings, and a fixed time is
 * passed in, so results do not depend on the day the tests run.
 */
#include "agents/codex_sessions.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/component.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Value = json::Value;

// 08:00 UTC on 15 January 2027, in seconds since 1970. It also ends up as the time in the expected
// snapshots.
constexpr double kNow = 1'800'000'000.0;
constexpr double kDay = 86400;
const std::string kThread = "01a272f6-c2a0-7e32-92d2-f8915bad4816";

// The local day folder of `when`, as Codex names it.
std::string day(double when) {
  // The folder is named by local time, so the same moment can fall in different folders in
  // different time zones.
  const auto t = static_cast<time_t>(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y/%m/%d", &local);
  return text;
}

// A limits record in its usual place, inside the payload. The percentage comes back as a fraction:
// 20 is read as a utilization of 0.2.
std::string limitsLine(int percent) {
  return R"({"type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":{"primary":{"used_percent":)" +
         std::to_string(percent) + R"(,"window_minutes":300}}}})";
}

// Each line gets its line feed, including the last, so a test that wants an unfinished last line
// adds it after this call.
std::string jsonl(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// A line of exactly `size` bytes holding limits of `percent`.
std::string paddedLine(size_t size, int percent) {
  std::string line = limitsLine(percent);
  // The padding goes in right after the opening brace, so the line stays valid JSON. The 9 counts
  // the characters around the filler: seven before it and two after. For 200,000 bytes and 50
  // percent the bare line has 132, which leaves 199,859 for the filler. The size must be at least
  // that of the bare line plus 9, or the unsigned subtraction wraps round.
  line.insert(1, R"("pad":")" + std::string(size - line.size() - 9, 'x') + R"(",)");
  EXPECT_EQ(line.size(), size);
  return line;
}

// No record and a record without windows both come out as nothing here, so tests that must tell
// them apart call lastRateLimits themselves.
std::optional<double> firstUtilization(const fs::path& file) {
  auto usage = CodexSessions::lastRateLimits(file, kNow);
  if (!usage || usage->windows.empty()) return std::nullopt;
  return usage->windows.front().utilization;
}

TEST(CodexSessions, TheThreadsFileIsLookedForInTheLastThreeDays) {
  struct Case {
    const char* name;
    int daysAgo;
    std::string file;
    bool found;
  };
  // Today counts as the first of the three days, so two days ago is still found and three days ago
  // is not. The name must end in the thread's id and ".jsonl"; what stands before the id does not
  // matter.
  const Case cases[] = {
      {"today", 0, "rollout-2027-01-15T08-00-00-" + kThread + ".jsonl", true},
      {"yesterday", 1, "rollout-x-" + kThread + ".jsonl", true},
      {"two days ago", 2, kThread + ".jsonl", true},
      {"three days ago is too old", 3, "rollout-x-" + kThread + ".jsonl", false},
      {"another thread", 0, "rollout-x-01a272f6-0000.jsonl", false},
      {"not a log", 0, "rollout-x-" + kThread + ".jsonl.tmp", false},
  };
  for (const auto& c : cases) {
    testing::TempDir sessions;
    const fs::path written = sessions.write(day(kNow - c.daysAgo * kDay) + "/" + c.file, "{}\n");
    auto found = CodexSessions::file(kThread, sessions.path(), kNow);
    EXPECT_EQ(found, c.found ? std::optional<fs::path>(written) : std::nullopt) << c.name;
  }
  testing::TempDir none;
  // A sessions folder that does not exist is an ordinary case and gives no file.
  EXPECT_EQ(CodexSessions::file(kThread, none / "missing", kNow), std::nullopt);
}

TEST(CodexSessions, TheNewestDayAndTheFirstNameWin) {
  testing::TempDir sessions;
  // This name sorts before the others but lies in yesterday's folder, so it must lose: the day is
  // decided first, and names only count within it, where b comes before c.
  sessions.write(day(kNow - kDay) + "/a-" + kThread + ".jsonl", "{}\n");
  const auto today = sessions.write(day(kNow) + "/b-" + kThread + ".jsonl", "{}\n");
  sessions.write(day(kNow) + "/c-" + kThread + ".jsonl", "{}\n");
  EXPECT_EQ(CodexSessions::file(kThread, sessions.path(), kNow), today);
}

TEST(CodexSessions, TheLastRecordWithLimitsCounts) {
  // The limits stand at the top although there is a payload, which does not count. Reading them
  // would give 0.99 in place of the 0.1 from the line before.
  const std::string wrongPlace =
      R"({"payload":{"type":"token_count"},"rate_limits":{"primary":{"used_percent":99,"window_minutes":300}}})";
  const std::string underInfo = R"({"payload":{"info":{"rate_limits":{"primary":{"used_percent":30}}}}})";
  // With no primary window the secondary one is the first in the list, hence the 0.4.
  const std::string atTop = R"({"rate_limits":{"secondary":{"used_percent":40}}})";
  struct Case {
    const char* name;
    std::string content;
    std::optional<double> utilization;
  };
  // Where a later line must be skipped, a record of 10 percent comes before it, so 0.1 proves that
  // the walk went on backwards past the bad line. The size limit counts the line without its line
  // feed. In the case across blocks, the walk must pass one line over the limit and one that is
  // short enough but no JSON, then join a record of 150,000 bytes.
  const Case cases[] = {
      {"the one nearer the end", jsonl({limitsLine(10), "{}", limitsLine(20), R"({"type":"x"})"}), 0.2},
      {"the last line needs no line feed", jsonl({limitsLine(10)}) + limitsLine(20), 0.2},
      {"under the payload's info", jsonl({limitsLine(10), underInfo}), 0.3},
      {"at the top without a payload", jsonl({limitsLine(10), atTop}), 0.4},
      {"beside a payload is skipped and the walk goes on", jsonl({limitsLine(10), wrongPlace}), 0.1},
      {"damaged, non-object and invalid UTF-8 lines are skipped",
       jsonl({limitsLine(10), R"({"rate_limits":)", R"(["rate_limits"])", "{\"rate_limits\":{\"p\":\"\xff\"}}"}), 0.1},
      {"a line of 200,000 bytes is skipped", jsonl({limitsLine(10), paddedLine(200'000, 50)}), 0.1},
      {"one of 199,999 bytes is read", jsonl({limitsLine(10), paddedLine(199'999, 50)}), 0.5},
      {"a long line across read blocks",
       jsonl({limitsLine(10), paddedLine(150'000, 60), std::string(300'000, 'y'), std::string(70'000, 'z')}), 0.6},
      {"limits that are not an object do not count", jsonl({R"({"rate_limits":null})"}), std::nullopt},
      {"an empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    EXPECT_EQ(firstUtilization(dir.write("s.jsonl", c.content)), c.utilization) << c.name;
  }
  testing::TempDir dir;
  EXPECT_EQ(CodexSessions::lastRateLimits(dir / "missing.jsonl", kNow), std::nullopt);
  const fs::path fifo = dir / "fifo.jsonl";
  // Opening a FIFO for reading normally waits for a writer, and none exists here. A reader that
  // opens it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CodexSessions::lastRateLimits(fifo, kNow), std::nullopt) << "a FIFO must not block the reader";
}

TEST(CodexSessions, ARealRolloutWithoutAPlanGivesAnEmptySnapshot) {
  auto usage = CodexSessions::lastRateLimits(testing::sourcePath("testing/fixtures/shared/transcripts/sessions/codex-rollout.jsonl"), kNow);
  // The snapshot is present but has no windows, which is not the same as finding no record at all.
  EXPECT_EQ(usage, (PlanUsage{PlanID::chatgpt(), {}, Overage::rejected, false, kNow}));
}

TEST(CodexSessions, WhatTheRealToolRecordedFromTheRateLimitHeaders) {
  // Recorded by the realtool test from 42.5 % of a five-hour window and 12 % of a week.
  auto usage = CodexSessions::lastRateLimits(testing::sourcePath("testing/fixtures/codex-session-limits.jsonl"), kNow);
  // The windows are named by their length and the percentages become fractions. The first reset
  // lies 3,600 seconds after kNow, and resets stay absolute times.
  EXPECT_EQ(usage, (PlanUsage{PlanID::chatgpt(),
                              {{"five_hour", 0.425, 1800003600.0}, {"seven_day", 0.12, 1800500000.0}},
                              Overage::rejected,
                              false,
                              kNow}));
}

TEST(CodexSessions, LimitsBecomeAChatGPTSnapshot) {
  struct Case {
    const char* name;
    std::string limits;
    std::vector<UsageWindow> windows;
    Overage overage;
    bool limited;
  };
  // Numbers may also arrive as strings, so "10" becomes 0.1, but a reset of "soon" is dropped.
  // Lengths of 300 and 10,080 minutes get names; others are written as minutes, such as "1440m". A
  // null window is left out, while an empty object still gives one of "0m" at 0. Credits count
  // only when a flag is a real true, so "true" and 1 leave the overage rejected. Allowed overage
  // does not clear the limited flag of a window at 100 percent.
  const Case cases[] = {
      {"both windows, credits",
       R"({"primary":{"used_percent":42.5,"window_minutes":300,"resets_at":1800003600},)"
       R"("secondary":{"used_percent":"10","window_minutes":10080,"resets_at":"1800500000.5"},)"
       R"("credits":{"has_credits":true,"unlimited":false,"balance":"5"}})",
       {{"five_hour", 0.425, 1800003600.0}, {"seven_day", 0.1, 1800500000.5}}, Overage::allowed, false},
      {"other lengths by minutes; a used-up window limits",
       R"({"primary":{"used_percent":100,"window_minutes":1440},"secondary":{"window_minutes":60,"resets_at":"soon"},)"
       R"("credits":{"unlimited":true}})",
       {{"1440m", 1.0, std::nullopt}, {"60m", 0, std::nullopt}}, Overage::allowed, true},
      {"an empty window", R"({"primary":{},"credits":{"has_credits":false,"unlimited":false}})",
       {{"0m", 0, std::nullopt}}, Overage::rejected, false},
      {"as codex writes it without a plan", R"({"limit_id":"codex","primary":null,"secondary":null,"credits":null})",
       {}, Overage::rejected, false},
      {"credits that are truthy but not true", R"({"credits":{"has_credits":"true","unlimited":1}})", {},
       Overage::rejected, false},
  };
  for (const auto& c : cases) {
    const PlanUsage usage = CodexSessions::parse(Value::parse(c.limits), kNow);
    EXPECT_EQ(usage, (PlanUsage{PlanID::chatgpt(), c.windows, c.overage, c.limited, kNow})) << c.name;
  }
}

}  // namespace
}  // namespace kelvo
