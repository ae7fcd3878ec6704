#pragma once
// Front: which folder and which running agent session the user is looking at
// when the ask panel opens. The application gathers the facts (the front
// window's X11 class, the processes below it with their working folders, the
// folders an editor has open, the sessions found on disk, the agent tools'
// live-session files) and `resolve` weighs them. Everything here is a pure
// function of its inputs: nothing reads the system, and nothing is started,
// least of all from an "orvane://ask" URL, which is only parsed.
// A session counts as recent while its last activity is less than 120 s old.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "KelvoCore/provider.h"

namespace kelvo {

struct FrontProcess {
  std::string name;  // command name
  std::string cwd;
  friend bool operator==(const FrontProcess&, const FrontProcess&) = default;
};

// A session an agent tool reports as open right now.
struct FrontLive {
  Harness harness{};
  std::string ref;
  std::string workspace;
  friend bool operator==(const FrontLive&, const FrontLive&) = default;
};

// The facts of a session found on disk that the resolver weighs.
struct FrontSession {
  Harness harness{};
  std::string_view ref;
  std::string_view workspace;
  double lastActive = 0;  // seconds since 1970
};

// What `resolve` chose: a folder, and which of the given sessions (by index).
struct FrontChoice {
  std::optional<std::string> workspace;
  std::optional<size_t> session;
  friend bool operator==(const FrontChoice&, const FrontChoice&) = default;
};

template <class Session>
struct BasicFrontContext {
  std::optional<std::string> workspace;
  std::optional<Session> session;
  friend bool operator==(const BasicFrontContext&, const BasicFrontContext&) = default;
};

// The context over the sessions that discovery finds on disk.
struct DiscoveredSession;
using FrontContext = BasicFrontContext<DiscoveredSession>;

namespace Front {

inline constexpr double recentWindow = 120;

struct Agent {
  Harness harness{};
  friend bool operator==(const Agent&, const Agent&) = default;
};
struct Terminal {
  friend bool operator==(const Terminal&, const Terminal&) = default;
};
struct Editor {
  friend bool operator==(const Editor&, const Editor&) = default;
};
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
using Kind = std::variant<Agent, Terminal, Editor, Other>;

// By the front window's X11 class (exact, case-sensitive); none is `Other`.
Kind kind(std::optional<std::string_view> windowClass);
std::optional<Harness> harness(std::string_view command);
bool isShell(std::string_view command);
// The command a process was started as, from what /proc says of it: the
// first of its command name (`comm`: the file name it was started by, a
// link's rather than its target's), its first argument's file name, for node
// its script's file name (".js" aside), and its executable's file name that
// `harness` or `isShell` knows, ".exe" aside; else the executable's name.
// npm links `claude` to a native "claude.exe" and runs `codex` as a node script.
std::string command(std::string_view comm, std::span<const std::string> arguments, std::string_view executable);
// Tilde expanded, "." and repeated separators dropped, ".." resolved in
// absolute paths, no trailing separator except for the root.
std::string folder(std::string_view path);
// What "orvane://ask?dir=..." names: none when the URL is not an ask URL
// whose first "dir" item has a value; else the folder, `folder` of the value
// decoded, or none when the value is no path (a broken escape, a NUL,
// invalid UTF-8, a space or a control character anywhere in the URL).
struct AskLink {
  std::optional<std::string> folder;
  friend bool operator==(const AskLink&, const AskLink&) = default;
};
std::optional<AskLink> askLink(std::string_view url);
// The folder of an ask link, when it names one.
std::optional<std::string> askFolder(std::string_view url);
// Percent-escapes decoded; none for a broken escape, a NUL or invalid UTF-8.
std::optional<std::string> percentDecoded(std::string_view s);
// The grok tool's live-session file: (session, process id) per usable entry.
std::vector<std::pair<FrontLive, int32_t>> grokLive(std::string_view bytes);

FrontChoice choose(std::optional<std::string_view> windowClass, std::span<const FrontProcess> processes,
                   std::span<const FrontSession> sessions, std::span<const std::string> openFolders,
                   std::span<const FrontLive> live, double now);

// `choose` over any session record with the members harness, ref, workspace
// and lastActive; the chosen session is copied into the context.
template <class Session>
BasicFrontContext<Session> resolve(std::optional<std::string_view> windowClass,
                                   std::span<const FrontProcess> processes, const std::vector<Session>& sessions,
                                   std::span<const std::string> openFolders, std::span<const FrontLive> live,
                                   double now) {
  std::vector<FrontSession> facts;
  facts.reserve(sessions.size());
  for (const auto& s : sessions) facts.push_back({s.harness, s.ref, s.workspace, s.lastActive});
  FrontChoice c = choose(windowClass, processes, facts, openFolders, live, now);
  return {std::move(c.workspace), c.session ? std::optional<Session>(sessions[*c.session]) : std::nullopt};
}

}  // namespace Front
}  // namespace kelvo
