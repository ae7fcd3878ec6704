#pragma once
// Runs a short-lived tool (systemctl) by argument vector, never through a
// shell, and collects what it printed. Standard input is the null device; each
// output stream keeps at most 64 KiB, the rest is read and dropped so the tool
// never blocks on a full pipe. Blocks until the tool exits.
#include <functional>
#include <string>
#include <vector>

namespace kelvo {

struct CommandResult {
  // The exit status; 128 + the signal number when a signal ended it; 127 when
  // the program could not be started.
  int exitCode = 0;
  std::string out;
  std::string err;
  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// argv[0] is looked up on PATH when it holds no slash.
CommandResult runCommand(const std::vector<std::string>& argv);

using CommandRunner = std::function<CommandResult(const std::vector<std::string>&)>;

}  // namespace kelvo
