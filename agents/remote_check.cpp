// The server check: install the connector (optionally), then read what its
// doctor reports of the two tools.
#include <cctype>

#include "KelvoCore/brand.h"
#include "KelvoCore/untrusted_text.h"
#include "agents/remote.h"

namespace kelvo::Remote {
namespace {

constexpr std::string_view kInvalidServer = "That server name, host or folder is not valid.";
constexpr std::string_view kNoConnector = "The connector is not on the server. Add it again in Settings.";
// The remote shell's code for a command it cannot find.
constexpr int kNotFound = 127;

// A fixed text: the script arrives on standard input and is moved into
// place only once it is complete and executable.
std::string installCommand() {
  // The steps are joined with &&, so a failed copy or chmod leaves the connector already in place
  // untouched. The mkdir folder is spelled out here and must stay the parent of connectorPath.
  const std::string p(connectorPath);
  return "mkdir -p .local/bin && cat > " + p + ".new && chmod 755 " + p + ".new && mv " + p + ".new " + p;
}

// Runs the capture coroutine on an io_context of its own and blocks the calling thread until it
// ends.
SshRun captureNow(const Spawn::Command& command, async::Duration timeout) {
  asio::io_context ctx;
  return async::runUntilDone(ctx, [&] { return Remote::capture(command, timeout); });
}

// Empty pieces are kept so that fields hold their positions: "a\t\tb" gives "a", "" and "b", and
// an empty text gives one empty piece. The pieces point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// "plan:max" gives "Claude Max plan"; no letters after "plan:" give "Claude plan".
PlanID claudePlan(std::string_view word) {
  std::string letters;
  if (word.starts_with("plan:"))
    for (char c : word.substr(5))
      if (std::isalpha(static_cast<unsigned char>(c))) letters += c;
  if (letters.empty()) return PlanID::claude();
  letters[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(letters[0])));
  return PlanID{Provider::anthropic, "Claude " + letters + " plan"};
}

// Reads status.harness, so that must be set first. A word that matches no branch leaves the
// sign-in and billing as they were.
void readSignIn(std::string_view word, HarnessStatus& status) {
  const bool claude = status.harness == Harness::claudeCode;
  if (word == "signedout") {
    status.signIn = HarnessStatus::SignIn::signedOut;
  } else if (word.starts_with("plan")) {
    // For Codex anything after "plan" is ignored; only Claude's plan name is read from the word.
    status.signIn = HarnessStatus::SignIn::signedIn;
    status.billing = BillingPlan{claude ? claudePlan(word) : PlanID::chatgpt()};
  } else if (word == "apikey") {
    status.signIn = HarnessStatus::SignIn::signedIn;
    status.billing = BillingAPIKey{claude ? Provider::anthropic : Provider::openai};
    status.notes.push_back("Signed in with an API key there. " + std::string(Brand::name) +
                           " runs servers on plan sign-ins only.");
  }
}

std::optional<HarnessStatus> doctorLine(std::string_view line, const Server& server) {
  const auto fields = split(line, '\t');
  // A line with fewer than four tab-separated fields, such as a login script's greeting, is
  // skipped; fields past the fourth are ignored.
  if (fields.size() < 4) return std::nullopt;
  HarnessStatus status;
  if (fields[0] == "claude")
    status.harness = Harness::claudeCode;
  else if (fields[0] == "codex")
    status.harness = Harness::codex;
  else
    return std::nullopt;
  // An empty path means the tool is not there, so the version and sign-in fields are not read.
  if (fields[1].empty()) {
    status.notes = {"Not installed on " + server.name};
    return status;
  }
  status.path = UntrustedText(fields[1]).shortened(120);
  if (!fields[2].empty()) status.version = UntrustedText(fields[2]).shortened(40);
  // This assignment replaces the whole list, so it must come before readSignIn, which may append
  // the API key note.
  status.notes = {"on " + server.name};
  readSignIn(fields[3], status);
  return status;
}

}  // namespace

std::vector<HarnessStatus> parseDoctor(std::string_view output, const Server& server) {
  std::vector<HarnessStatus> statuses;
  for (std::string_view line : split(output, '\n'))
    if (!line.empty())
      if (auto status = doctorLine(line, server)) statuses.push_back(std::move(*status));
  return statuses;
}

Checked checked(const Server& server, bool install, const std::string& ssh,
                const std::optional<Environment>& environment) {
  Checked out{ServerReport{server, {}, std::nullopt}, std::nullopt};
  ServerReport& report = out.report;
  if (!server.isValid()) {
    report.error = std::string(kInvalidServer);
    return out;
  }
  const Environment env = environment ? *environment : Remote::environment();
  try {
    if (install) {
      const auto installed = captureNow(
          {ssh, sshArguments(server.host, installCommand()), env, std::nullopt, std::string(script)}, installTimeout);
      // A run killed at its time-out ends with 137 and so counts as failed too. The doctor is then
      // not run, since it could answer from an earlier connector.
      if (installed.captured.exitCode != 0) {
        report.error = failure(installed);
        out.refused = refusal(installed);
        return out;
      }
    }
    const auto doctor = captureNow(
        {ssh, sshArguments(server.host, connector({"doctor"})), env, std::nullopt, std::nullopt}, doctorTimeout);
    // 127 means the shell found no connector at that path; other non-zero codes, ssh's 255 among
    // them, get their sentence from failure().
    if (doctor.captured.exitCode == 0)
      report.harnesses = parseDoctor(doctor.captured.string(), server);
    else
      report.error = doctor.captured.exitCode == kNotFound ? std::string(kNoConnector) : failure(doctor);
    // Needs no test of the exit code here: refusal() gives a value only for ssh's own failure
    // code.
    out.refused = refusal(doctor);
  } catch (const std::exception& e) {
    // An invalid ssh host or a failed spawn ends here and becomes the report's error.
    report.error = e.what();
  }
  return out;
}

ServerReport check(const Server& server, bool install, const std::string& ssh,
                   const std::optional<Environment>& environment) {
  return checked(server, install, ssh, environment).report;
}

}  // namespace kelvo::Remote
