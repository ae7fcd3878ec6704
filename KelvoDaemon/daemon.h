#pragma once
// The kelvod executable: the approval server ("mcp-approve"), the version
// line ("--version"), or the daemon itself.
//  - One instance per data root: an exclusive flock on "kelvod.lock", held
//    by a descriptor that stays open for the life of the process. A second
//    instance exits 0 quietly, so a launcher may start the daemon whenever it
//    is unsure; one that cannot open the lock file also exits 0, with a log
//    line saying why.
//  - Child mode ("--parent PID"): the parent is watched through a pidfd on
//    the event loop; when it exits, every agent is stopped and the daemon
//    exits 0.
//  - SIGINT/SIGTERM stop every agent, then exit 128 + signal.
//  - Stopping an agent: SIGINT to its group, 3 s of grace, then every
//    process of its turn is frozen and killed, whatever group or session it
//    moved into, and the groups get SIGKILL.
//  - What each running turn started is noted in the data root (see
//    turn_groups.h); the stop ends it, and so does a daemon starting after
//    a crash for what the previous one left.
//  - One io_context on the main thread runs everything; the fleet keeps its
//    state on its own strand.
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "KelvoCore/async.h"
#include "KelvoCore/paths.h"

namespace kelvo::Daemon {

// The lock is held by another instance, or its file cannot be opened.
struct AlreadyRunning : std::exception {
  const char* what() const noexcept override { return "another kelvod holds the lock"; }
};

// Seconds between two refreshes of agent detection.
inline constexpr double kRefreshSeconds = 900;

// The process's whole life; returns its exit status.
int main(int argc, char** argv);

// What the command line asks for. Only the first argument selects
// "mcp-approve" or "--version"; "--help" (or "-h") anywhere asks for the
// usage; "--parent" takes the next argument as its value, whatever it is;
// any other argument is a mistake, answered with the usage rather than a
// daemon started in the default data root.
enum class Invocation { Daemon, Approve, Version, Help, Mistake };
struct CommandLine {
  Invocation invocation = Invocation::Daemon;
  std::string offending;  // the first argument not understood, for a Mistake
};
CommandLine readCommandLine(std::span<const std::string_view> args);

// The usage text printed for "--help" and for a mistaken command line.
std::string usage();

// The value after the first "--parent" among `args` (the program name
// included): a decimal 32-bit integer with an optional sign. None when
// "--parent" is absent or last, or its value does not parse.
std::optional<int32_t> parentArgument(std::span<const std::string_view> args);

// Opens (0600, close-on-exec) and locks `file`; the descriptor is never
// closed. Throws AlreadyRunning when it is held or cannot be opened.
int lockSingleInstance(const std::filesystem::path& file);

// Prepares the data root, takes the lock, builds the fleet and serves the
// socket until it stops accepting, which ends the process (status 1) so a
// supervisor can start a daemon that serves. Throws AlreadyRunning, or the
// error of the step that failed.
async::awaitable<void> run(Paths paths);

}  // namespace kelvo::Daemon
