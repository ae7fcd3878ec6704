/*
 * Finds a thread's session log and reads from its end either the token total that stood before the
 * last turn or the latest plan limits. A caller first gets a path, from the quick three-day search
 * or the walk over the whole folder tree, and passes it to one of the two readers. Both readers go
 * backward through the lines and test the raw text before they parse, and their callbacks return
 * true to stop the walk. A limits record is located first and then turned into a snapshot. No
 * state is kept between calls, and the current time is passed in.
 */
#include "agents/codex_sessions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "KelvoCore/utf8.h"
#include "agents/output_parsing.h"
#include "agents/session_file.h"

namespace kelvo::CodexSessions {
namespace {

namespace fs = std::filesystem;
using Value = json::Value;

constexpr double kDay = 86400;

// "YYYY/MM/DD" of the local calendar day that holds `when`.
std::string dayFolder(double when) {
  // Rounds down rather than toward zero, so a time before 1970 stays in its own second: -0.5
  // becomes -1, not 0.
  const auto seconds = static_cast<time_t>(std::floor(when));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char text[32];
  // tm counts years from 1900 and months from 0, so 126, 0, 5 gives "2026/01/05". The zero padding
  // makes name order the same as date order, which fileOfAnyDay needs.
  std::snprintf(text, sizeof text, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string windowName(int64_t minutes) {
  // 300 minutes is 5 x 60 and 10080 is 7 x 24 x 60; another length keeps its number, so 60 becomes
  // "60m".
  if (minutes == 300) return "five_hour";
  if (minutes == 10080) return "seven_day";
  return std::to_string(minutes) + "m";
}

UsageWindow window(const Value& entry) {
  // The log holds percent and the snapshot a fraction: 42 becomes 0.42. A window without a percent
  // counts as unused.
  return UsageWindow{windowName(J::toInt(J::member(entry, "window_minutes"))),
                     J::toDouble(J::member(entry, "used_percent")).value_or(0) / 100,
                     J::toDouble(J::member(entry, "resets_at"))};
}

// Only a JSON true counts; the string "true" or the number 1 does not.
bool isTrue(const Value& object, std::string_view key) {
  const Value* value = J::member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The limits of one log line: under "payload" when there is one, else at the
// top, and there either directly or inside "info".
const Value* limitsOf(const Value& line) {
  const Value* payload = J::member(line, "payload");
  // Once there is a payload object, limits at the top of the line are no longer looked for.
  const Value& record = payload != nullptr && payload->is_object() ? *payload : line;
  const Value* limits = J::member(record, "rate_limits");
  if (limits != nullptr && limits->is_object()) return limits;
  const Value* info = J::member(record, "info");
  if (info == nullptr || !info->is_object()) return nullptr;
  limits = J::member(*info, "rate_limits");
  return limits != nullptr && limits->is_object() ? limits : nullptr;
}

}  // namespace

std::optional<fs::path> file(std::string_view thread, const fs::path& folder, double now) {
  const std::string suffix = std::string(thread) + ".jsonl";
  for (int offset = 0; offset <= 2; ++offset) {
    const std::string day = dayFolder(now - offset * kDay);
    // Joining an empty name to the folder would search the session root itself instead of a day.
    if (day.empty()) continue;
    for (const auto& name : SessionFile::entries(folder / day))
      if (endsWith(name, suffix)) return folder / day / name;
  }
  return std::nullopt;
}

std::optional<fs::path> fileOfAnyDay(std::string_view thread, const fs::path& folder) {
  const std::string suffix = std::string(thread) + ".jsonl";
  // Reversing gives newest first only because the entries are taken to be in ascending name order.
  // The files within one day are not reversed.
  auto newestFirst = [](const fs::path& at) {
    auto names = SessionFile::entries(at);
    std::reverse(names.begin(), names.end());
    return names;
  };
  for (const auto& year : newestFirst(folder))
    for (const auto& month : newestFirst(folder / year))
      for (const auto& day : newestFirst(folder / year / month))
        for (const auto& name : SessionFile::entries(folder / year / month / day))
          if (endsWith(name, suffix)) return folder / year / month / day / name;
  return std::nullopt;
}

// Works in two stages, from the end of the file. With lines total A, task_started, total B, it
// passes over B, notes the start, then returns A. Returning B would make the caller subtract the
// turn's own tokens from themselves.
std::optional<Value> totalBeforeLastTurn(const fs::path& file) {
  bool turnStarted = false;
  std::optional<Value> found;
  Lines::backward(file, kMaxLineBytes, [&](std::string_view line) {
    if (!turnStarted) {
      // The quotes are part of the search: the same quoted word inside a JSON string has a
      // backslash before its closing quote, so logged text of that kind does not match.
      turnStarted = line.find("\"task_started\"") != std::string_view::npos;
      return false;
    }
    if (line.find("\"total_token_usage\"") == std::string_view::npos || !isValidUTF8(line)) return false;
    // With exceptions off, a malformed line yields a discarded value instead of throwing, and the
    // walk goes on to older lines.
    const Value value = Value::parse(line, nullptr, false);
    const Value* payload = J::member(value, "payload");
    const Value* info = payload != nullptr ? J::member(*payload, "info") : nullptr;
    const Value* total = info != nullptr ? J::member(*info, "total_token_usage") : nullptr;
    if (total == nullptr || !total->is_object()) return false;
    // Copied out because the parsed value ends with this call.
    found = *total;
    return true;
  });
  // None means the start of the turn is unknown; the empty object below means it is known and
  // nothing was counted before it.
  if (!turnStarted) return std::nullopt;
  return found ? found : Value::object();
}

std::optional<PlanUsage> lastRateLimits(const fs::path& file, double now) {
  std::optional<PlanUsage> found;
  Lines::backward(file, kMaxLineBytes, [&](std::string_view line) {
    if (line.find("\"rate_limits\"") == std::string_view::npos || !isValidUTF8(line)) return false;
    const Value value = Value::parse(line, nullptr, false);
    if (!value.is_object()) return false;
    const Value* limits = limitsOf(value);
    if (limits == nullptr) return false;
    // A record with neither window still ends the walk, so older limits are not reported in its
    // place; CodexStreamParser::planUsage then drops the empty snapshot.
    found = parse(*limits, now);
    return true;
  });
  return found;
}

PlanUsage parse(const Value& limits, double now) {
  PlanUsage usage;
  usage.plan = PlanID::chatgpt();
  // Primary goes first, so the windows keep a fixed order; an entry that is missing or not an
  // object is left out.
  for (std::string_view key : {"primary", "secondary"}) {
    const Value* entry = J::member(limits, key);
    if (entry != nullptr && entry->is_object()) usage.windows.push_back(window(*entry));
  }
  // One full window is enough: 100 percent is stored as 1 and sets the flag, 99 percent does not.
  for (const auto& w : usage.windows) usage.limited = usage.limited || w.utilization >= 1;
  const Value* credits = J::member(limits, "credits");
  const bool paid = credits != nullptr && credits->is_object() &&
                    (isTrue(*credits, "has_credits") || isTrue(*credits, "unlimited"));
  usage.overage = paid ? Overage::allowed : Overage::rejected;
  // This is the time of reading, not the time the record was written.
  usage.observedAt = now;
  return usage;
}

}  // namespace kelvo::CodexSessions
