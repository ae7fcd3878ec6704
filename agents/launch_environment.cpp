/*
 * Works out the environment and the program paths with which the tools in kHarnessRows are
 * started. capture() runs the user's login shell, reads the variables it prints after a marker,
 * and falls back to the process's own environment if that gives nothing. It then sets HOME,
 * extends PATH, removes denied variables and looks up each tool on the resulting PATH.
 * executable() later answers from that table and throws for a tool that was not found.
 */
#include "agents/launch_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "KelvoCore/log.h"
#include "KelvoCore/text.h"
#include "KelvoCore/utf8.h"
#include "agents/spawn.h"

namespace kelvo {
namespace {

// The length is given because the text starts with a NUL, at which a plain C string would end: 13
// visible characters and two NULs make 15.
constexpr std::string_view kMarker{"\0__KELVO_ENV__\0", 15};

// Shell and terminal state that means nothing to a tool started elsewhere.
constexpr std::array<std::string_view, 9> kShellVariables{
    "SHLVL", "PWD", "OLDPWD", "_", "TERM_PROGRAM", "TERM_SESSION_ID", "ITERM_SESSION_ID", "PS1", "PROMPT"};

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper is undefined for negative values, which a plain char holds for
  // non-ASCII bytes where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // Folders carry the execute bit too, hence the regular-file test. AT_EACCESS asks for the
  // effective user, not the real one as access() would.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::vector<std::string> splitPath(std::string_view path) {
  const auto folders = text::pieces(path, ':');
  return {folders.begin(), folders.end()};
}

// The shell's own entries first, then the usual tool folders, each once.
std::string launchPath(std::string_view shellPath, const std::string& home) {
  auto entries = splitPath(shellPath);
  for (std::string folder : {home + "/.local/bin", std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"),
                             home + "/.npm-global/bin", home + "/.bun/bin", home + "/.cargo/bin",
                             std::string("/usr/bin"), std::string("/bin"), std::string("/usr/sbin"),
                             std::string("/sbin")})
    entries.push_back(std::move(folder));
  std::string joined;
  std::vector<std::string> seen;
  for (const auto& entry : entries) {
    // The first place wins, so a shell path of "/usr/bin:/opt/x" keeps /usr/bin in front and the
    // later standard /usr/bin is skipped.
    if (std::find(seen.begin(), seen.end(), entry) != seen.end()) continue;
    seen.push_back(entry);
    joined += (joined.empty() ? "" : ":") + entry;
  }
  return joined;
}

// The entries after the marker: NUL-separated "name=value" pieces.
std::optional<Environment> parseProbeOutput(std::string_view out) {
  // Whatever the user's start-up files print ahead of the marker is skipped here.
  size_t at = out.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  Environment env;
  std::string_view rest = out.substr(at + kMarker.size());
  while (!rest.empty()) {
    size_t end = std::min(rest.find('\0'), rest.size());
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". Pieces with no name or with
    // invalid UTF-8 are passed over.
    size_t eq = piece.find('=');
    if (piece.empty() || !isValidUTF8(piece) || eq == std::string_view::npos || eq == 0) continue;
    env.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
  }
  for (auto name : kShellVariables) env.erase(std::string(name));
  // Nothing left counts as a failed probe, so that capture() falls back instead of working with an
  // empty environment.
  if (env.empty()) return std::nullopt;
  return env;
}

std::string entryOr(const Environment& env, const std::string& name, std::string fallback) {
  auto it = env.find(name);
  // The fallback stands in for a missing name only; a variable set to an empty value is returned
  // empty.
  return it == env.end() ? fallback : it->second;
}

}  // namespace

bool LaunchEnvironment::isDenied(std::string_view name, std::string_view value) {
  // Names are compared in upper case and the value in lower case, so "my_base_url" is denied like
  // "MY_BASE_URL". Entries in the denied lists must be upper case to match at all.
  const std::string n = upper(name);
  auto is = [&](std::string_view s) { return n == s; };
  auto starts = [&](std::string_view s) { return n.starts_with(s); };
  auto ends = [&](std::string_view s) { return n.ends_with(s); };
  return std::any_of(deniedNames.begin(), deniedNames.end(), is) ||
         std::any_of(deniedPrefixes.begin(), deniedPrefixes.end(), starts) || ends("_BASE_URL") ||
         ends("_API_URL") || n.find("GATEWAY") != std::string::npos || ends("_MODE_SERVER") ||
         (starts("CLAUDE_CODE_") && (ends("_HEADERS") || ends("_SERVER"))) ||
         lower(value).find("orvane") != std::string::npos;
}

LaunchEnvironment::Scrubbed LaunchEnvironment::scrub(const Environment& env) {
  Scrubbed out;
  for (const auto& [name, value] : env) {
    if (isDenied(name, value))
      out.dropped.push_back(name);  // the map's order: already ascending
    else
      out.kept.emplace(name, value);
  }
  return out;
}

std::optional<std::string> LaunchEnvironment::which(std::string_view name, std::string_view path) {
  for (const auto& folder : splitPath(path)) {
    // Relative folders are skipped, since what they lead to depends on the working directory.
    if (folder.front() != '/') continue;
    std::string candidate = folder + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string LaunchEnvironment::loginShell(const Environment& processEnv) {
  // Debian and most Linux desktops have no zsh: the account's shell is the
  // one the user's start-up files are written for.
  for (const std::string& shell : {entryOr(processEnv, "SHELL", ""), accountShell()})
    if (!shell.empty() && isExecutableFile(shell)) return shell;
  return "/bin/sh";
}

async::awaitable<std::optional<Environment>> LaunchEnvironment::loginShellEnvironment(Environment processEnv,
                                                                                      ShellProbe probe) {
  const std::string shell = loginShell(processEnv);
  // The doubled backslash leaves `\0` for printf to turn into a NUL. `env -0` ends each entry with
  // a NUL, so values with line breaks survive.
  Spawn::Command command{shell,
                         {"-l", "-i", "-c", "printf '\\0__KELVO_ENV__\\0'; /usr/bin/env -0"},
                         {{"HOME", entryOr(processEnv, "HOME", accountHomeFolder())},
                          {"USER", entryOr(processEnv, "USER", "")},
                          {"TERM", "dumb"},
                          {"SHELL", shell}},
                         std::nullopt,
                         std::nullopt};
  try {
    auto captured = co_await Spawn::capture(std::move(command), probe.timeout, {probe.clock});
    // The exit status is not consulted: the probe succeeds if the marker and at least one usable
    // variable were printed.
    co_return parseProbeOutput(captured.stdout);
  } catch (const SpawnError&) {
    co_return std::nullopt;
  }
}

async::awaitable<LaunchEnvironment> LaunchEnvironment::capture(Paths paths, Environment processEnv,
                                                               ShellProbe probe) {
  // processEnv is passed as a copy because it is still needed as the fallback.
  auto login = co_await loginShellEnvironment(processEnv, probe);
  if (!login) log::info("launch", "The login shell gave no environment; using the daemon's own.");
  Environment env = login ? std::move(*login) : std::move(processEnv);
  const std::string home = paths.home.string();
  env["HOME"] = home;
  env["PATH"] = launchPath(entryOr(env, "PATH", ""), home);
  // Scrubbing comes after the choice of source, so the fallback environment is filtered just like
  // the shell's.
  auto [kept, dropped] = scrub(env);
  LaunchEnvironment result{std::move(kept), {}, std::move(paths), std::move(dropped)};
  // Read back from the scrubbed result, so tools are looked up on the very PATH that is handed on.
  // One that is not found gets no entry, and capture() still succeeds.
  const std::string path = entryOr(result.base, "PATH", "");
  for (const auto& row : kHarnessRows)
    if (auto found = which(executableName(row.value), path)) result.executables.emplace(row.value, *found);
  co_return result;
}

const std::string& LaunchEnvironment::executable(Harness harness) const {
  auto it = executables.find(harness);
  if (it == executables.end()) throw AdapterError::notInstalled(harness);
  return it->second;
}

}  // namespace kelvo
