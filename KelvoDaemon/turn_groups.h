#pragma once
// What each running turn started, noted in the data root while it runs, so
// that everything a turn started can be ended whatever became of its tool:
// by a daemon started after a crash (or a SIGKILL), before it settles the
// turns the previous one left, and by the daemon itself as it stops, once
// its tools had their interrupt. An orphaned tool would otherwise go on
// writing files and calling its model, and a command the user allowed would
// go on after the turn was reported as ended (or the daemon was gone).
//  - A tool's process group is not enough: Claude Code runs each Bash
//    command in a session of its own, and the tool may die after the daemon
//    did, leaving its children to init. So every process of a turn carries,
//    in its environment (which children inherit across setsid and exec), a
//    random marker noted for that turn alone. Besides the marked processes,
//    the noted leader, its group and session, and every descendant of a
//    process found belong to the turn.
//  - One file per turn, named after the turn: the marker, the boot's id and
//    the moment the turn began, written 0600 in one write before the tool
//    starts; the leader's pid and start time (clock ticks after boot, as
//    /proc gives start times) are appended in one more write once it runs.
//    Only a later daemon reads the notes, or this one as it stops, when its
//    one thread writes no more, and a write is whole or absent to it: a
//    note without its leader still names the marker. No rename, so a note that lives a few seconds never reaches
//    the disk and the start waits on no write but the journal's.
//  - Only processes of this user that started in this boot after the turn
//    began are ended. The leader's pid, group and session count only while
//    the leader is the noted process, or a marked process is among them, so
//    a pid the system reused is never signalled; each pid is checked again
//    through a pidfd opened before the check.
//  - Everything found is frozen (SIGSTOP) and the search repeated until it
//    finds nothing new, so nothing forks away mid-walk; then all get SIGKILL.
//  - Out of reach: a process that dropped the marker (Claude Code starts MCP
//    servers with a minimal environment) once its parent and the leader's
//    group are gone; another user's process; one whose environment is not
//    readable (a non-dumpable agent) unless found through its parent.
//  - Notes are best effort: a note that cannot be written is logged and the
//    turn runs all the same.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace kelvo::TurnGroups {

// The environment variable that carries a turn's marker.
inline constexpr std::string_view kVariable = "KELVOD_TURN";

// The notes' folder in the data root `root`.
inline std::filesystem::path folder(const std::filesystem::path& root) { return root / "groups"; }

// A turn about to start.
struct Mark {
  std::string value;  // the marker its processes carry in kVariable
  std::string boot;
  uint64_t since = 0;  // clock ticks after boot, taken before the start
};

// Notes a turn before its tool starts, so a crash right after the start
// still finds what it started.
Mark begin(const std::filesystem::path& folder, const std::string& turn);
// Adds the tool's process once it runs.
void started(const std::filesystem::path& folder, const std::string& turn, const Mark& mark, pid_t leader);
void forget(const std::filesystem::path& folder, const std::string& turn);

// Why the turns' processes are ended, for the log.
enum class Ending { leftByEarlierDaemon, daemonStops };

// Ends (SIGKILL) every process of every noted turn and removes every note:
// at start-up for what a crash left, and at the daemon's stop after its
// tools had their interrupt. Blocks for at most a moment per round of the
// search. Returns how many processes were ended; `turns`, when given,
// receives the turns that still had any.
size_t endNotedTurns(const std::filesystem::path& folder, Ending why, std::set<std::string>* turns = nullptr);

}  // namespace kelvo::TurnGroups
