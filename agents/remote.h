#pragma once
// Turns on ssh servers. The daemon starts /usr/bin/ssh with the user's own
// configuration and keys; ssh runs the connector script on the server, which
// starts Claude Code or Codex there. The tool's stream output comes back over
// the connection and is parsed here like a local turn's.
//
// What reaches the remote shell is built so that nothing of a turn can change
// what runs there: every element of the remote command line is single-quoted
// by quote(), the install command is a fixed text, the task text travels only
// on ssh's standard input, and the host must pass Server::validHost and
// follows "--", so it can never be read as an ssh option. ssh runs with
// BatchMode (never a password prompt) and the user's own host-key checking.
//
// ssh's own messages are read to tell a refused login or host key, and a
// session that was up, from a failure to connect. So ssh runs with
// LogLevel=ERROR, which wins over the user's configuration (a LogLevel
// QUIET there would silence every refusal), and writes them (-E) to a file
// of ours (SshLog), never mixed with the remote side's standard error, where
// a login script or the tool may print anything, "Permission denied" too.
// That stream is kept for what the tool itself says.
//
// Timings: 10 s to connect; a keep-alive every 30 s, given up after 3
// unanswered (a dead connection ends a turn after about 90 s); a remote stop
// is killed after 20 s, the connector's install after 30 s and its doctor
// after 60 s.
//
// A dead connection leaves the server's side unaware: its sshd, the
// connector and the tool go on until someone stops them. So a turn whose
// ssh gave up says so in its finish (`Finish::linkLost`), and the fleet
// sends the connector's stop once the server answers again.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/async.h"
#include "KelvoCore/environment.h"
#include "KelvoCore/reports.h"
#include "KelvoCore/server.h"
#include "agents/spawn.h"
#include "agents/turn_contract.h"
#include "agents/turn_runner.h"

namespace kelvo::Remote {

inline constexpr std::string_view ssh = "/usr/bin/ssh";
// Relative to the login folder of the ssh account.
inline constexpr std::string_view connectorPath = ".local/bin/orvane-connector";
inline constexpr std::array<Harness, 2> harnesses{Harness::claudeCode, Harness::codex};
// Where a server's Claude Code is sent whatever the server's own settings say.
inline constexpr std::string_view anthropicBaseURL = "https://api.anthropic.com";

inline constexpr int32_t sshFailed = 255;  // ssh's own failure, not the remote command's

inline constexpr auto stopTimeout = std::chrono::seconds(20);
inline constexpr auto installTimeout = std::chrono::seconds(30);
inline constexpr auto doctorTimeout = std::chrono::seconds(60);

// The settings handed to Claude Code on a server: Anthropic's own endpoint
// and deny rules for the tools' credential files. Sorted keys, one line.
const std::string& claudeSettings();

// The connector script, installed byte for byte (connector_script.cpp).
extern const std::string_view script;

// POSIX single quotes: "it's" gives 'it'\''s'; "" gives ''.
std::string quote(std::string_view text);
// The remote command line: the connector's path and the arguments, each quoted.
std::string connector(const std::vector<std::string>& arguments);
// ssh's keep-alive: a probe after `interval` seconds without a word from the
// server, the connection given up after `count` unanswered probes.
struct KeepAlive {
  int interval = 30;
  int count = 3;
  // The silence after which ssh can have given up at the earliest.
  async::Duration window() const { return std::chrono::seconds(interval * count); }
};

// ssh's arguments for running `command` on `host`; throws AdapterError when
// the host is not a valid ssh host.
std::vector<std::string> sshArguments(const std::string& host, const std::string& command,
                                      const KeepAlive& keepAlive = {});

// Where one ssh run writes its own messages (-E): an empty file (ssh
// appends), 0600, alone in a folder of its own (0700) in the temporary
// folder, both gone once the run has been read. With -E ssh writes nothing
// of its log to standard error; only "Connection to HOST closed by remote
// host." (the server ended the connection) still comes there, after what
// the server wrote. The folder is named for the process that made it and
// the process id namespace its id is in ("orvane-ssh-PID-NS-XXXXXX"), so
// what a process ending mid-run left behind is known (removeLeftLogs), and
// a live process of another namespace is never taken for an ended one.
class SshLog {
 public:
  // Throws SpawnError when the folder or the file cannot be made.
  SshLog();
  ~SshLog();
  SshLog(const SshLog&) = delete;
  SshLog& operator=(const SshLog&) = delete;

  // "-E" and the file, to put before ssh's other arguments.
  std::vector<std::string> arguments() const;
  // What ssh wrote (its last 8 KiB, bad bytes repaired); removes the file
  // and its folder. Empty from then on.
  std::string take();

 private:
  void remove();
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// Removes the SshLog folders of this user's processes that have ended (a
// daemon killed while its ssh ran), and with `ownToo` this process's own,
// as it stops: no run will read them.
void removeLeftLogs(bool ownToo = false);

// An ssh run to its end: the remote command's output and exit code, and
// apart from them what ssh itself said.
struct SshRun {
  Spawn::Captured captured;
  std::string said;
};
// Runs `command` (ssh with sshArguments) with an SshLog, killing its group at
// `timeout` (exit code 137). Throws SpawnError.
async::awaitable<SshRun> capture(Spawn::Command command, async::Duration timeout);

// ssh's whole environment: a fixed PATH and LANG plus HOME, USER, LOGNAME and
// SSH_AUTH_SOCK from `process` (HOME falls back to the account's home).
Environment environment(const Environment& process);
Environment environment();

// The tool's own argument vector, its name first; throws AdapterError for a
// harness a server cannot run or a session reference unsafe to pass on.
std::vector<std::string> command(const TurnRequest& request);

// The launch of a remote turn; refusals (privacy, API keys, harness, host)
// are thrown in that order before anything runs.
LaunchSpec launch(const TurnRequest& request, const std::string& host, const std::string& ssh,
                  const std::optional<Environment>& environment);

// Launches the turn with `parser` (the tool's stream parser; a Codex one must
// not read this computer's session files) and installs the remote stop: on
// the turn's first stop a detached thread runs the connector's "stop" over a
// new ssh connection. The parser is watched for a lost connection (see
// lostConnection) and is handed only what the server wrote; ssh's own words
// go to an SshLog read as the turn ends. Throws the launch's refusals and
// SpawnError.
std::shared_ptr<RunningTurn> start(const async::Executor& ex, const TurnRequest& request, const std::string& host,
                                   const std::string& ssh, const std::optional<Environment>& environment,
                                   std::unique_ptr<StreamParser> parser, TurnTimings timings = {},
                                   KeepAlive keepAlive = {});

// Whether a turn's ssh that ended with `exitCode` lost its connection while
// the tool ran, and then the turn's failure reason; none otherwise. 255 is
// ssh's own failure; a run that had answered (the tool's output came
// through) or that heard nothing from the server for the whole keep-alive
// window lost its server mid-turn. Judged from what the daemon saw, not from
// ssh's messages, which the user's LogLevel may silence: a silence of the
// whole window is a server that stopped answering; any other loss keeps
// ssh's last words when it said any (`sshSaid`, its log, or its closing
// line on `stderrTail`, see SshLog). A run not yet answered also lost its
// server when those words say its session was up (its client loop or the
// server ended it): the tool may have started before speaking.
std::optional<std::string> lostConnection(int32_t exitCode, bool answered, async::Duration silence,
                                          const KeepAlive& keepAlive, const std::string& host,
                                          const std::string& sshSaid, const std::string& stderrTail);

// The connector's stop of `turn` on `host`, over a new connection.
Spawn::Command stopCommand(const std::string& host, const std::string& turn, const std::string& ssh,
                           const std::optional<Environment>& environment, const KeepAlive& keepAlive = {});
// Whether a stop that succeeded ended a tool that still ran (an older
// connector does not say; its stop counts as finding nothing).
bool stopFoundTool(const Spawn::Captured& stopped);

// The sentence for an ssh run that ended with a non-zero code: with ssh's
// own failure code, ssh's last line when it said one; otherwise the last
// line the server wrote to standard error.
std::string failure(const SshRun& ran);

// What ssh refused before any session began: the server's host key (it
// changed, or is not known) or the login.
enum class Refusal { hostKey, login };
// ssh's refusal in a run that ended with ssh's own failure code, read from
// the last line of its own log only, that reads as a whole as one of its
// refusals. What the server wrote, such as a login script's "Permission
// denied" before it exits with 255, is never one.
std::optional<Refusal> refusal(const SshRun& ran);

// Checks a server: optionally installs the connector, then runs its doctor.
// Never throws: every failure is the report's error. Blocks the calling
// thread for up to the install and doctor time-outs.
ServerReport check(const Server& server, bool install, const std::string& ssh,
                   const std::optional<Environment>& environment);
// The same, with what ssh refused when the check could not get in.
struct Checked {
  ServerReport report;
  std::optional<Refusal> refused;
};
Checked checked(const Server& server, bool install, const std::string& ssh,
                const std::optional<Environment>& environment);

// The doctor's lines, one status per readable line; others are skipped.
std::vector<HarnessStatus> parseDoctor(std::string_view output, const Server& server);

}  // namespace kelvo::Remote
