#pragma once
// The turn contract shared by every agent tool: the request the fleet
// describes a turn with, the launch description an adapter builds, the
// signals a parser returns and the parser's interface. The adapters and their
// registry join them later.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KelvoCore/environment.h"
#include "KelvoCore/errors.h"
#include "KelvoCore/fields.h"
#include "KelvoCore/model_catalog.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/turn.h"
#include "KelvoCore/typed_id.h"

namespace kelvo {

// Short names for the outcome cases, as the parsers write them.
namespace turn_status {
using Succeeded = TurnStatusSucceeded;
using Failed = TurnStatusFailed;
using Stopped = TurnStatusStopped;
using Capped = TurnStatusCapped;
}  // namespace turn_status

// Where a turn's tool reaches the approval bridge: the kelvod executable
// (its "mcp-approve" subcommand) and the daemon's socket.
struct PermissionBridge {
  std::string executable;
  std::string socket;
  friend bool operator==(const PermissionBridge&, const PermissionBridge&) = default;
};

// One turn as the fleet hands it to a backend. Made with the first nine
// fields; `contained` and `remoteHost` keep their defaults unless set.
struct TurnRequest {
  AgentID agent;
  TurnID turn;  // names the turn's scratch files
  std::string prompt;
  Candidate candidate;
  std::string workspace;  // the tool's working folder
  std::optional<std::string> sessionRef{};  // the tool's own session to continue
  bool privacy = false;
  std::optional<PermissionBridge> bridge{};
  std::optional<std::string> apiKey{};  // only when billed to an API key
  bool contained = false;             // ignore the user's own tool configuration
  std::optional<std::string> remoteHost{};
  friend bool operator==(const TurnRequest&, const TurnRequest&) = default;
};

// The final report of a turn.
struct Finish {
  TurnStatus status;
  std::string text;
  std::optional<ModelID> model;
  TokenUsage usage;
  // Absent lets the turn runner use the time since the spawn.
  std::optional<int64_t> durationMs;
  std::optional<double> reportedCostUSD;
  int64_t permissionDenials = 0;
  friend bool operator==(const Finish&, const Finish&) = default;
};

namespace agent_signal {
struct Session {
  std::string _0;
  friend bool operator==(const Session&, const Session&) = default;
};
struct Activity {
  std::string _0;
  friend bool operator==(const Activity&, const Activity&) = default;
};
struct Text {
  std::string _0;
  friend bool operator==(const Text&, const Text&) = default;
};
struct FileChanged {
  std::string _0;
  friend bool operator==(const FileChanged&, const FileChanged&) = default;
};
struct PlanUsage {
  kelvo::PlanUsage _0;
  friend bool operator==(const PlanUsage&, const PlanUsage&) = default;
};
struct Denied {
  std::string _0;
  friend bool operator==(const Denied&, const Denied&) = default;
};
struct Finished {
  Finish _0;
  friend bool operator==(const Finished&, const Finished&) = default;
};
}  // namespace agent_signal

using AgentSignal = std::variant<agent_signal::Session, agent_signal::Activity, agent_signal::Text,
                                 agent_signal::FileChanged, agent_signal::PlanUsage, agent_signal::Denied,
                                 agent_signal::Finished>;
constexpr std::array<std::string_view, 7> caseNames(Tag<AgentSignal>) {
  return {"session", "activity", "text", "fileChanged", "planUsage", "denied", "finished"};
}

// Everything needed to start one agent tool's process.
struct LaunchSpec {
  std::string executable;               // absolute path
  std::vector<std::string> arguments;   // after the program name
  Environment environment;              // the child's whole environment
  std::string directory;                // working directory
  std::optional<std::string> input;     // standard input, then closed; absent: /dev/null
  std::vector<std::filesystem::path> scratchFiles;  // removed when the turn ends
  friend bool operator==(const LaunchSpec&, const LaunchSpec&) = default;
};

// Turns one tool's output lines into signals. One parser per turn, driven by
// one reader at a time, so it needs no lock. Never throws.
class StreamParser {
 public:
  virtual ~StreamParser() = default;
  // One line of standard output without its line feed; never empty.
  virtual std::vector<AgentSignal> consume(std::string_view line) = 0;
  // Once, after the process exited and its output ended; `stderrTail` is
  // the last 8192 bytes of standard error.
  virtual std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) = 0;
};

// An adapter's refusal, with the sentence the user reads.
class AdapterError : public UserError {
 public:
  static AdapterError notInstalled(const Harness& harness);
  static AdapterError unsupported(const std::string& reason) { return AdapterError(reason); }

 private:
  using UserError::UserError;
};

}  // namespace kelvo
