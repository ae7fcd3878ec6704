#pragma once
// The plan's rate limits as Codex records them in its own session logs:
// ".codex/sessions/YYYY/MM/DD/<name ending in the thread id>.jsonl", one JSON
// record per line. Codex copies the limits it read from the API's response
// headers into "token_count" records ({"payload":{"rate_limits":{...}}}),
// about one per model request, so the latest one lies near the end of a file
// that may have grown to hundreds of megabytes over a long thread.
//
// The file is therefore read backwards in blocks and the walk stops at the
// first qualifying record; lines of 200,000 bytes or more (whole tool
// outputs) are never kept or parsed, and a cheap byte test for the quoted key
// skips the rest. Every failure means no snapshot; nothing is thrown.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "KelvoCore/json_value.h"
#include "KelvoCore/plans.h"

namespace kelvo::CodexSessions {

// Lines this long or longer are skipped unread.
inline constexpr size_t kMaxLineBytes = 200'000;

// The thread's session file in the day folders of `now`, the day before and
// the one before that (local calendar); none when none of them holds a name
// ending in the thread id and ".jsonl".
std::optional<std::filesystem::path> file(std::string_view thread, const std::filesystem::path& folder, double now);

// The thread's file in any day folder, the newest day first: a resumed
// thread keeps writing to the file of the day it began.
std::optional<std::filesystem::path> fileOfAnyDay(std::string_view thread, const std::filesystem::path& folder);

// The thread's token total when its last turn began: the "total_token_usage"
// of the last "token_count" record before the last "task_started" record
// (the raw object, as "turn.completed" reports it); an empty object when no
// record precedes that turn; none when the file shows no turn start.
std::optional<json::Value> totalBeforeLastTurn(const std::filesystem::path& file);

// The snapshot of the file's last record with rate limits, observed at `now`.
std::optional<PlanUsage> lastRateLimits(const std::filesystem::path& file, double now);

// The snapshot of one "rate_limits" object of the ChatGPT plan.
PlanUsage parse(const json::Value& limits, double now);

}  // namespace kelvo::CodexSessions
