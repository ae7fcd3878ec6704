#include "agents/remote.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "KelvoCore/brand.h"
#include "KelvoCore/json.h"
#include "KelvoCore/untrusted_text.h"
#include "KelvoCore/utf8.h"
#include "agents/claude_profile.h"
#include "agents/session_ref.h"

namespace kelvo::Remote {
namespace {

// ssh's log at LogLevel=ERROR is a few lines; more is not ssh's verdict.
constexpr std::streamoff kLogTail = 8192;
constexpr std::string_view kLogPrefix = "orvane-ssh-";

// The process id namespace this process sees its ids in: another's ids
// (a container, a sandbox sharing the temporary folder) name other
// processes, so its folders are never taken for ours.
std::string pidSpace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? std::to_string(st.st_ino) : "0";
}

std::filesystem::path temporaryFolder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : folder;
}

AdapterError unsupported(std::string reason) { return AdapterError::unsupported(reason); }

// The user's own settings are left out (only project and local ones count);
// in the home folder the project's settings file is the user's own, so only
// local ones count there.
bool isHomeFolder(const std::string& workspace) {
  return workspace == "~" || workspace == "~/" || workspace == "$HOME";
}

std::vector<std::string> claudeCommand(const TurnRequest& request, const std::optional<std::string>& ref) {
  const Candidate& c = request.candidate;
  std::vector<std::string> args{"claude", "-p", "--output-format", "stream-json", "--verbose"};
  args.insert(args.end(), {"--model", c.model.rawValue, "--effort", std::string(json::rawName(c.effort))});
  args.insert(args.end(), {"--setting-sources", isHomeFolder(request.workspace) ? "local" : "project,local"});
  args.insert(args.end(), {"--settings", claudeSettings(), "--permission-mode", "acceptEdits"});
  if (ref) args.insert(args.end(), {"--resume", *ref});
  return args;
}

// Codex has no level above xhigh.
std::string codexEffort(Effort effort) {
  return effort >= Effort::xhigh ? "xhigh" : std::string(json::rawName(effort));
}

std::vector<std::string> codexCommand(const TurnRequest& request, const std::optional<std::string>& ref) {
  const Candidate& c = request.candidate;
  std::vector<std::string> args{"codex", "exec"};
  if (ref) args.insert(args.end(), {"resume", *ref});
  args.insert(args.end(), {"--json", "--skip-git-repo-check", "-m", c.model.rawValue, "-c",
                           "model_reasoning_effort=" + codexEffort(c.effort), "-c", "sandbox_mode=\"workspace-write\"",
                           "-c", "model_provider=openai", "-"});
  return args;
}

std::string homeOf(const Environment& env) {
  auto it = env.find("HOME");
  return it != env.end() ? it->second : accountHomeFolder();
}

// Runs beside the turn's own stop ladder: its result does not matter, a
// failure to start it neither (the ladder still ends the ssh session).
async::awaitable<void> runStop(Spawn::Command command) {
  try {
    co_await Remote::capture(std::move(command), stopTimeout);
  } catch (const std::exception&) {
  }
}

// ssh's words for a connection that ends after its session was set up
// (its client loop, the server's end, a read of the session's packets).
bool sessionWasUp(std::string_view sshSaid) {
  constexpr std::array<std::string_view, 4> kSessionEnds = {"client_loop:", "closed by remote host",
                                                            "Read from remote host", "packet_write_wait:"};
  return std::any_of(kSessionEnds.begin(), kSessionEnds.end(),
                     [&](std::string_view words) { return sshSaid.find(words) != std::string_view::npos; });
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos; }

std::string_view lastLine(std::string_view text) {
  std::string_view rest = text, last;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!isBlank(line)) last = line;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return last;
}

// ssh ends its lines with CR LF.
std::string_view withoutCR(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// The one message ssh writes on the remote side's stream even with its log
// in a file: its closing line when the server ended the connection, last and
// ended by CR LF as ssh writes it. (The server could print the same words;
// then it is taken for what it says, a connection the server ended.)
std::string_view closedByServer(std::string_view tail) {
  constexpr std::string_view kOpening = "Connection to ", kClosing = " closed by remote host.\r";
  const std::string_view line = lastLine(tail);
  const size_t opening = line.rfind(kOpening);
  if (!line.ends_with(kClosing) || opening == std::string_view::npos) return {};
  return withoutCR(line.substr(opening));
}

// ssh's last words in a run: its log's last line, or else its closing line
// on the remote side's stream.
std::string lastWords(const std::string& said, const std::string& stderrTail) {
  const std::string logged = sanitizeUTF8(said);
  if (const std::string_view line = lastLine(logged); !line.empty()) return std::string(withoutCR(line));
  const std::string tail = sanitizeUTF8(stderrTail);
  return std::string(closedByServer(tail));
}

// "user@host: Permission denied (publickey,password)."; an older ssh leaves
// out "user@host: ".
bool refusedLogin(std::string_view line) {
  constexpr std::string_view kDenied = "Permission denied (";
  const size_t at = line.find(kDenied);
  if (at == std::string_view::npos || !line.ends_with(").")) return false;
  const std::string_view who = line.substr(0, at);
  return who.empty() || (who.ends_with(": ") && who.find(' ') == who.size() - 1);
}

// The server ends a login that offered too many keys: "Received disconnect
// from HOST port N:2: Too many authentication failures".
bool refusedTooManyKeys(std::string_view line) {
  return line.starts_with("Received disconnect from ") &&
         line.find(": Too many authentication failures") != std::string_view::npos;
}

// The turn's finish, made failed with `reason` (one is added when the
// parser gave none) and marked by `mark`.
template <class Mark>
void failFinish(std::vector<AgentSignal>& signals, const std::string& reason, Mark mark) {
  bool reported = false;
  for (auto& signal : signals) {
    auto* finished = std::get_if<agent_signal::Finished>(&signal);
    if (!finished) continue;
    reported = true;
    mark(finished->_0);
    if (auto* failed = std::get_if<TurnStatusFailed>(&finished->_0.status)) failed->reason = reason;
  }
  if (reported) return;
  Finish finish;
  finish.status = TurnStatusFailed{reason};
  mark(finish);
  signals.emplace_back(agent_signal::Finished{std::move(finish)});
}

// The tool's parser, watched for a connection that ssh gave up: when it
// heard the server last, and whether anything came through at all. It
// holds the turn's SshLog and reads it as the turn ends.
class WatchedLink final : public StreamParser {
 public:
  WatchedLink(std::unique_ptr<StreamParser> inner, async::Clock& clock, KeepAlive keepAlive, std::string host)
      : inner_(std::move(inner)),
        clock_(clock),
        keepAlive_(keepAlive),
        host_(std::move(host)),
        heard_(clock.monotonic()) {}

  std::vector<std::string> logArguments() const { return log_.arguments(); }

  std::vector<AgentSignal> consume(std::string_view line) override {
    heard_ = clock_.monotonic();
    answered_ = true;
    std::vector<AgentSignal> signals = inner_->consume(line);
    for (const auto& signal : signals) finished_ = finished_ || std::holds_alternative<agent_signal::Finished>(signal);
    return signals;
  }

  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override {
    const std::string said = log_.take();
    std::vector<AgentSignal> signals = inner_->end(exitCode, stderrTail);
    const auto reason =
        lostConnection(exitCode, answered_, clock_.monotonic() - heard_, keepAlive_, host_, said, stderrTail);
    if (!reason) {
      // ssh's own failure before any session: the ask never left this
      // computer, and ssh's words say why. A server's command that ended
      // with the same code said nothing of ssh's.
      const std::string words = lastWords(said, "");
      if (exitCode == sshFailed && !answered_ && !words.empty())
        failFinish(signals, UntrustedText(words).shortened(160), [](Finish& f) { f.neverConnected = true; });
      return signals;
    }
    // A turn that already reported its finish is over, whatever came after.
    if (!finished_) failFinish(signals, *reason, [](Finish& f) { f.linkLost = true; });
    return signals;
  }

 private:
  SshLog log_;
  std::unique_ptr<StreamParser> inner_;
  async::Clock& clock_;
  KeepAlive keepAlive_;
  std::string host_;
  async::TimePoint heard_;
  bool answered_ = false;
  bool finished_ = false;
};

}  // namespace

const std::string& claudeSettings() {
  static const std::string text = [] {
    try {
      nlohmann::json settings;  // std::map underneath: keys come out sorted
      settings["env"]["ANTHROPIC_BASE_URL"] = anthropicBaseURL;
      auto& deny = settings["permissions"]["deny"] = nlohmann::json::array();
      for (auto rule : ClaudeProfile::kDenyRules) deny.push_back(rule);
      return settings.dump();
    } catch (const nlohmann::json::exception&) {
      return std::string("{}");
    }
  }();
  return text;
}

std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string connector(const std::vector<std::string>& arguments) {
  std::string line = quote(connectorPath);
  for (const auto& argument : arguments) line += " " + quote(argument);
  return line;
}

std::vector<std::string> sshArguments(const std::string& host, const std::string& command, const KeepAlive& keepAlive) {
  if (!Server::validHost(host)) throw unsupported(host + " is not an ssh host.");
  return {"-T",
          "-o",
          "BatchMode=yes",
          "-o",
          "LogLevel=ERROR",
          "-o",
          "ConnectTimeout=10",
          "-o",
          "ServerAliveInterval=" + std::to_string(keepAlive.interval),
          "-o",
          "ServerAliveCountMax=" + std::to_string(keepAlive.count),
          "--",
          host,
          command};
}

SshLog::SshLog() {
  std::string folder =
      (temporaryFolder() / (std::string(kLogPrefix) + std::to_string(::getpid()) + "-" + pidSpace() + "-XXXXXX"))
          .string();
  if (::mkdtemp(folder.data()) == nullptr) throw SpawnError("mkdtemp", errno);
  folder_ = folder;
  file_ = folder_ / "ssh.log";
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int failed = errno;
    remove();
    throw SpawnError("open", failed);
  }
  ::close(fd);
}

SshLog::~SshLog() { remove(); }

std::vector<std::string> SshLog::arguments() const { return {"-E", file_.string()}; }

std::string SshLog::take() {
  if (folder_.empty()) return {};
  std::string said;
  std::ifstream in(file_, std::ios::binary | std::ios::ate);
  if (in) {
    const std::streamoff size = in.tellg();
    const std::streamoff from = std::max<std::streamoff>(0, size - kLogTail);
    in.seekg(from);
    said.resize(static_cast<size_t>(size - from));
    in.read(said.data(), static_cast<std::streamsize>(said.size()));
    said.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  }
  remove();
  return sanitizeUTF8(said);
}

void SshLog::remove() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
  std::filesystem::remove(folder_, ignored);
  folder_.clear();
}

void removeLeftLogs(bool ownToo) {
  const std::string space = pidSpace();
  std::error_code error;
  const std::filesystem::directory_iterator end;
  for (std::filesystem::directory_iterator it(temporaryFolder(), error); !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kLogPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kLogPrefix.size());
    pid_t pid = 0;
    const auto [at, failed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (failed != std::errc() || pid <= 0 || at == rest.data() + rest.size() || *at != '-') continue;
    if (!std::string_view(at + 1, rest.data() + rest.size() - at - 1).starts_with(space + "-")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    const bool ended = pid == ::getpid() ? ownToo : ::kill(pid, 0) != 0 && errno == ESRCH;
    std::error_code ignored;
    if (ended) std::filesystem::remove_all(it->path(), ignored);
  }
}

async::awaitable<SshRun> capture(Spawn::Command command, async::Duration timeout) {
  SshLog log;
  const std::vector<std::string> logArguments = log.arguments();
  command.arguments.insert(command.arguments.begin(), logArguments.begin(), logArguments.end());
  SshRun ran;
  ran.captured = co_await Spawn::capture(std::move(command), timeout);
  ran.said = log.take();
  co_return ran;
}

Environment environment(const Environment& process) {
  Environment env{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"LANG", "en_US.UTF-8"}};
  for (const char* name : {"HOME", "USER", "LOGNAME", "SSH_AUTH_SOCK"})
    if (auto it = process.find(name); it != process.end()) env[name] = it->second;
  if (!env.contains("HOME")) env["HOME"] = accountHomeFolder();
  return env;
}

Environment environment() { return environment(processEnvironment()); }

std::vector<std::string> command(const TurnRequest& request) {
  const Harness harness = request.candidate.harness;
  if (harness != Harness::claudeCode && harness != Harness::codex)
    throw unsupported("On a server, " + std::string(Brand::name) + " runs Claude Code and Codex.");
  const auto& ref = SessionRef::checked(request.sessionRef);
  return harness == Harness::claudeCode ? claudeCommand(request, ref) : codexCommand(request, ref);
}

namespace {

LaunchSpec launchWith(const TurnRequest& request, const std::string& host, const std::string& ssh,
                      const std::optional<Environment>& environment, const KeepAlive& keepAlive) {
  if (request.privacy) throw unsupported("Privacy mode keeps agents on this computer.");
  if (std::holds_alternative<BillingAPIKey>(request.candidate.billing) || request.apiKey)
    throw unsupported("API keys stay on this computer. A server runs on its own sign-in.");
  // The workspace goes as stored ("~/..."): the connector resolves "~" there.
  std::vector<std::string> arguments{"run", request.turn.rawValue, request.workspace, "--"};
  for (auto& argument : command(request)) arguments.push_back(std::move(argument));
  Environment env = environment ? *environment : Remote::environment();
  std::vector<std::string> sshArgs = sshArguments(host, connector(arguments), keepAlive);
  std::string directory = homeOf(env);
  return LaunchSpec{ssh, std::move(sshArgs), std::move(env), std::move(directory), request.prompt, {}};
}

}  // namespace

LaunchSpec launch(const TurnRequest& request, const std::string& host, const std::string& ssh,
                  const std::optional<Environment>& environment) {
  return launchWith(request, host, ssh, environment, {});
}

Spawn::Command stopCommand(const std::string& host, const std::string& turn, const std::string& ssh,
                           const std::optional<Environment>& environment, const KeepAlive& keepAlive) {
  return {ssh, sshArguments(host, connector({"stop", turn}), keepAlive),
          environment ? *environment : Remote::environment(), std::nullopt, std::nullopt};
}

bool stopFoundTool(const Spawn::Captured& stopped) {
  return stopped.exitCode == 0 && stopped.stdout.starts_with("stopped");
}

std::optional<std::string> lostConnection(int32_t exitCode, bool answered, async::Duration silence,
                                          const KeepAlive& keepAlive, const std::string& host,
                                          const std::string& sshSaid, const std::string& stderrTail) {
  if (exitCode != sshFailed) return std::nullopt;
  if (silence >= keepAlive.window())
    return "The server " + host + " stopped answering, so the connection to it was closed.";
  const std::string words = lastWords(sshSaid, stderrTail);
  // Not heard from: ssh's own failure to connect, unless ssh says its
  // session was up, so the tool may have started and not spoken yet.
  if (!answered && !sessionWasUp(words)) return std::nullopt;
  if (words.empty()) return "The connection to the server " + host + " was lost.";
  return UntrustedText(words).shortened(160);
}

std::shared_ptr<RunningTurn> start(const async::Executor& ex, const TurnRequest& request, const std::string& host,
                                   const std::string& ssh, const std::optional<Environment>& environment,
                                   std::unique_ptr<StreamParser> parser, TurnTimings timings, KeepAlive keepAlive) {
  LaunchSpec spec = launchWith(request, host, ssh, environment, keepAlive);
  const Spawn::Command stop = stopCommand(host, request.turn.rawValue, ssh, spec.environment, keepAlive);
  auto watched = std::make_unique<WatchedLink>(std::move(parser), *timings.clock, keepAlive, host);
  const std::vector<std::string> logArguments = watched->logArguments();
  spec.arguments.insert(spec.arguments.begin(), logArguments.begin(), logArguments.end());
  auto turn = TurnRunner::start(ex, spec, std::move(watched), timings);
  // Ending the local ssh alone would leave the tool running on the server.
  turn->setOnStop([ex, stop] { asio::co_spawn(ex, runStop(stop), asio::detached); });
  return turn;
}

std::string failure(const SshRun& ran) {
  const int32_t code = ran.captured.exitCode;
  std::string last = code == sshFailed ? lastWords(ran.said, "") : std::string();
  if (last.empty()) {
    const std::string text = sanitizeUTF8(ran.captured.stderr);
    last = lastLine(text);
  }
  if (isBlank(last))
    return code == sshFailed ? "ssh could not connect." : "The server returned " + std::to_string(code) + ".";
  return UntrustedText(last).shortened(160);
}

std::optional<Refusal> refusal(const SshRun& ran) {
  if (ran.captured.exitCode != sshFailed) return std::nullopt;
  const std::string said = lastWords(ran.said, "");
  if (said == "Host key verification failed.") return Refusal::hostKey;
  if (refusedLogin(said) || refusedTooManyKeys(said)) return Refusal::login;
  return std::nullopt;
}

}  // namespace kelvo::Remote
