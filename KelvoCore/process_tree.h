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

// The name the system gives the process (its "comm": the file name it was
// started by, at most 15 bytes, unless it renamed itself), as UTF-8.
std::optional<std::string> name(int32_t pid);

// The executable's path; a binary replaced or removed since the process
// started gives the path it had.
std::optional<std::string> executable(int32_t pid);

// The current folder's path.
std::optional<std::string> workingDirectory(int32_t pid);

// The real user id the process runs as.
std::optional<uint32_t> owner(int32_t pid);

// The fields of /proc/PID/stat that tell one process from another that
// later got the same pid, and where it stands among groups and sessions.
struct Status {
  char state = 0;  // 'R', 'S', 'D', 'T', 'Z'...
  int32_t parent = 0;
  int32_t group = 0;
  int32_t session = 0;
  uint64_t startTime = 0;  // clock ticks after boot
};
std::optional<Status> status(int32_t pid);

// The command line as the process gave it; empty when unreadable.
std::vector<std::string> arguments(int32_t pid);

// The environment the process started with ("NAME=VALUE" entries); empty
// when unreadable, as it is for another user's process.
std::vector<std::string> environment(int32_t pid);

// Every process the system lists, in its order.
std::vector<int32_t> all();

// Every process whose process group is `group`, zombies left out.
std::vector<int32_t> groupMembers(int32_t group);

// Whether `pid`, or one of its 63 nearest ancestors, is in `anyOf`; the first
// process of the system (pid 1) is never tested.
bool descends(int32_t pid, const std::set<int32_t>& anyOf);

using ParentLookup = std::function<std::optional<int32_t>(int32_t)>;
using StatusLookup = std::function<std::optional<Status>(int32_t)>;
bool descends(int32_t pid, const std::set<int32_t>& anyOf, const ParentLookup& parentOf);

}  // namespace kelvo::ProcessTree
