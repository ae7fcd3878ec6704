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
// QUIET there would silence every refusal), and only its last line of
// standard error is read: the server's own output (a login script's) comes
// before ssh's closing words.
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
// lostConnection). Throws the launch's refusals and SpawnError.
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
// whole window is a server that stopped answering; any other loss keeps the
// last line of `stderrTail` when there is one. A run not yet answered also
// lost its server when ssh's last line says its session was up (its client
// loop or the server ended it): the tool may have started before speaking.
std::optional<std::string> lostConnection(int32_t exitCode, bool answered, async::Duration silence,
                                          const KeepAlive& keepAlive, const std::string& host,
                                          const std::string& stderrTail);

// The connector's stop of `turn` on `host`, over a new connection.
Spawn::Command stopCommand(const std::string& host, const std::string& turn, const std::string& ssh,
                           const std::optional<Environment>& environment, const KeepAlive& keepAlive = {});
// Whether a stop that succeeded ended a tool that still ran (an older
// connector does not say; its stop counts as finding nothing).
bool stopFoundTool(const Spawn::Captured& stopped);

// The sentence for an ssh run that ended with a non-zero code.
std::string failure(const Spawn::Captured& captured);

// What ssh refused before any session began: the server's host key (it
// changed, or is not known) or the login.
enum class Refusal { hostKey, login };
// ssh's refusal in a run that ended with ssh's own failure code, read from
// its last line of standard error in ssh's own words: a line ended by CR LF,
// as ssh writes its messages, that reads as a whole as one of its refusals.
// None for anything else, such as a login script's "Permission denied"
// followed by a dropped connection.
std::optional<Refusal> refusal(const Spawn::Captured& captured);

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
