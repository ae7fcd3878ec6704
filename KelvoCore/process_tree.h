#pragma once
// Read-only questions about other processes, answered from /proc at the
// moment of the call; nothing is cached. A process can end, or its pid be
// reused, between two calls: every answer is advisory. No call reports an
// error: a process that is gone or unreadable gives none, empty or false.
// Limits: at most 256 children, 64 ancestors tested by `descends`.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvo::ProcessTree {

inline constexpr size_t maxChildren = 256;
inline constexpr int maxAncestorTests = 64;

// The parent's pid; none for a process that is gone or whose parent is 0.
std::optional<int32_t> parent(int32_t pid);

// Child processes, in the order the system lists them.
std::vector<int32_t> children(int32_t pid);
bool hasChildren(int32_t pid);

// The executable's file name (not its path), as UTF-8. A binary replaced or
// removed since the process started still gives its name.
std::optional<std::string> command(int32_t pid);

// The current folder's path.
std::optional<std::string> workingDirectory(int32_t pid);

// The real user id the process runs as.
std::optional<uint32_t> owner(int32_t pid);

// Whether `pid`, or one of its 63 nearest ancestors, is in `anyOf`; the first
// process of the system (pid 1) is never tested.
bool descends(int32_t pid, const std::set<int32_t>& anyOf);

using ParentLookup = std::function<std::optional<int32_t>(int32_t)>;
bool descends(int32_t pid, const std::set<int32_t>& anyOf, const ParentLookup& parentOf);

}  // namespace kelvo::ProcessTree
