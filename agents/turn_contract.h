#pragma once
// What every agent tool's adapter and output parser have in common, so the
// fleet, the execution backends and the turn runner start and follow a turn
// without knowing which tool runs it: the fleet describes a turn as a
// `TurnRequest`; the harness's adapter turns it into a `LaunchSpec` (the
// whole command line, environment, folder, standard input and scratch
// files) and a fresh `StreamParser`; the runner feeds the parser every
// output line and finally the exit code, and passes on its `AgentSignal`s.
// The last signal of a turn is `finished`, whose `Finish` record the fleet
// turns into the outcome.
//
// Adapters are immutable values usable from any thread. A parser belongs to
// one turn and is driven by one reader at a time, so it needs no lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

struct LaunchEnvironment;

// Where an agent's MCP approval bridge reaches the daemon: the `kelvod`
// executable (served through its "mcp-approve" subcommand) and the socket.
struct PermissionBridge {
  std::string executable;
  std::string socket;
  friend bool operator==(const PermissionBridge&, const PermissionBridge&) = default;
};

// One turn as the fleet describes it. Created with the first nine fields;
// `contained` and `remoteHost` keep their defaults unless set later.
struct TurnRequest {
  AgentID agent{};
  TurnID turn{};  // names the turn's scratch files; passed to the bridge
  std::string prompt{};
  Candidate candidate{};
  std::string workspace{};  // absolute; the tool's working folder
  std::optional<std::string> sessionRef{};  // the tool's own session to continue
  bool privacy = false;
  std::optional<PermissionBridge> bridge{};
  std::optional<std::string> apiKey{};  // handed over only for API-key billing
  // A run that ignores the user's own tool configuration.
  bool contained = false;
  std::optional<std::string> remoteHost{};
  friend bool operator==(const TurnRequest&, const TurnRequest&) = default;
};

// Everything needed to start one agent tool's process.
struct LaunchSpec {
  // What redactedCommand writes in place of an argument carrying the task.
  static constexpr std::string_view kPromptPlaceholder = "[prompt]";

  std::string executable{};               // absolute path
  std::vector<std::string> arguments{};   // after the program name
  Environment environment{};              // the child's whole environment
  std::string directory{};                // working directory
  std::optional<std::string> input{};     // standard input, then closed; absent: /dev/null
  std::vector<std::filesystem::path> scratchFiles{};  // removed when the turn ends
  // The index of the argument that carries the task text, for tools that
  // take it on the command line; logs never show it.
  std::optional<size_t> promptArgument{};

  // For logs: the executable's file name and the arguments, each cut to 60
  // characters, the task text replaced by the placeholder.
  std::string redactedCommand() const;

  friend bool operator==(const LaunchSpec&, const LaunchSpec&) = default;
};

// The final report of a turn.
struct Finish {
  TurnStatus status;
  std::string text;  // the final answer or summary
  std::optional<ModelID> model;  // as the tool reported it
  TokenUsage usage;
  // Absent lets the turn runner use the time since the spawn.
  std::optional<int64_t> durationMs;
  std::optional<double> reportedCostUSD;
  int64_t permissionDenials = 0;
  // A server turn whose connection was lost while its tool ran: the tool
  // may still run there.
  bool linkLost = false;
  // ssh never set up the server's session (it could not connect or log
  // in), so the tool there never read the turn's ask. A tool on this
  // computer always reads its ask as it starts, whatever it prints.
  bool neverConnected = false;
  // False when the output cannot tell every file the turn changed (a tool
  // that prints plain text); the claimed-file check then reports no misses.
  bool filesKnown = true;
  friend bool operator==(const Finish&, const Finish&) = default;
};

namespace agent_signal {
struct Session {
  std::string _0;  // the tool's own session identifier
  friend bool operator==(const Session&, const Session&) = default;
};
struct Activity {
  std::string _0;  // one short line of what the agent does now
  friend bool operator==(const Activity&, const Activity&) = default;
};
struct Text {
  std::string _0;
  friend bool operator==(const Text&, const Text&) = default;
};
struct FileChanged {
  std::string _0;  // a path the agent wrote or edited
  friend bool operator==(const FileChanged&, const FileChanged&) = default;
};
struct PlanUsage {
  kelvo::PlanUsage _0;
  friend bool operator==(const PlanUsage&, const PlanUsage&) = default;
};
struct Denied {
  std::string _0;  // the refused call's label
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

// Turns one tool's output lines into signals. One parser per turn, driven by
// one reader at a time, so it needs no lock. Never throws.
class StreamParser {
 public:
  virtual ~StreamParser() = default;
  // One line of standard output without its line feed; never empty.
  virtual std::vector<AgentSignal> consume(std::string_view line) = 0;
  // Once, after the process exited and its output ended; `stderrTail` is
  // the last 8192 bytes of standard error. Reports the finish no line did.
  virtual std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) = 0;
};

// An adapter's refusal, with the sentence the user reads.
class AdapterError : public UserError {
 public:
  struct NotInstalled {
    Harness harness;
    friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
  };
  struct Unsupported {
    std::string reason;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  using Case = std::variant<NotInstalled, Unsupported>;

  // "Claude Code is not installed", with the tool's display name.
  static AdapterError notInstalled(Harness harness);
  // The reason, unchanged.
  static AdapterError unsupported(const std::string& reason);

  const Case& which() const { return case_; }

 private:
  AdapterError(Case c, const std::string& sentence) : UserError(sentence), case_(std::move(c)) {}
  Case case_;
};

// One agent tool's adapter: a plain value holding nothing but its harness.
class HarnessAdapter {
 public:
  virtual ~HarnessAdapter() = default;
  virtual Harness harness() const = 0;
  // The executable comes from `env.executables` (AdapterError::notInstalled
  // without one), the environment starts from `env.base`, the folder is the
  // request's workspace. Throws AdapterError or the error of writing the
  // turn's scratch files.
  virtual LaunchSpec launch(const TurnRequest& request, const LaunchEnvironment& env) const = 0;
  // A new parser for this one turn.
  virtual std::unique_ptr<StreamParser> parser(const TurnRequest& request) const = 0;
};

}  // namespace kelvo

template <>
struct std::hash<kelvo::PermissionBridge> {
  size_t operator()(const kelvo::PermissionBridge& b) const noexcept;
};
