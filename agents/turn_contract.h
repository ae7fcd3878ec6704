#pragma once
// What the turn runner needs of the turn contract shared by every agent
// tool: the launch description an adapter builds, the signals a parser
// returns and the parser's interface. Only the pieces the runner and the
// launch environment use are here; the request, the adapters and their
// registry join them later.
//
// TokenUsage, PlanID, PlanUsage and TurnStatus are stand-ins for the plan and
// fleet records, with the same names and fields, until those headers exist.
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
#include "KelvoCore/typed_id.h"

namespace kelvo {

// An agent tool by its raw value ("claude-code", "codex", ...), until the
// provider vocabulary gives it a type of its own.
using Harness = std::string;

struct TokenUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cacheRead = 0;
  int64_t cacheWrite = 0;
  static constexpr TokenUsage zero() { return {}; }
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct PlanID {
  std::string provider;
  std::string name;
  friend bool operator==(const PlanID&, const PlanID&) = default;
};

struct PlanUsage {
  PlanID plan;
  double observedAt = 0;
  friend bool operator==(const PlanUsage&, const PlanUsage&) = default;
};

namespace turn_status {
struct Succeeded {
  friend bool operator==(const Succeeded&, const Succeeded&) = default;
};
struct Failed {
  std::string reason;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct Capped {
  PlanID plan;
  std::optional<double> resetsAt;
  friend bool operator==(const Capped&, const Capped&) = default;
};
}  // namespace turn_status
using TurnStatus = std::variant<turn_status::Succeeded, turn_status::Failed, turn_status::Stopped, turn_status::Capped>;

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
