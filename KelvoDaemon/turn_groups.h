#pragma once
// The process groups of running turns, noted in the data root while they
// run, so that a daemon started after a crash (or a SIGKILL) can stop what
// the previous one left behind before it settles those turns: an orphaned
// tool would otherwise go on writing files and calling its model, and a
// resumed session would then run twice.
//  - One file per turn in the folder, named after the turn: the leader's
//    pid (also the group id), its start time in clock ticks after boot, and
//    the boot's id. Written 0600 through a temporary name, so a reader never
//    sees half a note.
//  - A group is stopped only while its leader is the very process that was
//    noted (same boot, same start time) and is held stopped, so a pid that
//    the system reused is never signalled. A group whose leader is gone is
//    left alone: its id can no longer be told apart from a reused one.
//  - Notes are best effort: a note that cannot be written is logged and the
//    turn runs all the same.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace kelvo::TurnGroups {

// The notes' folder in the data root `root`.
inline std::filesystem::path folder(const std::filesystem::path& root) { return root / "groups"; }

void note(const std::filesystem::path& folder, const std::string& turn, pid_t leader);
void forget(const std::filesystem::path& folder, const std::string& turn);

// Stops (SIGKILL) every noted group whose leader still matches its note and
// removes every note. Blocks for at most a moment per group. Returns how
// many groups were stopped.
size_t stopLeftovers(const std::filesystem::path& folder);

}  // namespace kelvo::TurnGroups
