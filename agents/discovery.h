#pragma once
// Conversations the user held with agent tools outside this system, found in
// the tools' own session files under the home folder: Claude Code
// (~/.claude/projects, depth 2), Codex (~/.codex/sessions, depth 4), Grok
// (~/.grok/sessions, summary.json at depth 3 at most) and Cursor
// (cursor_discovery.h). Discovery only reads: no file written, no process
// started, no state kept between calls, and no error reported; whatever
// cannot be read contributes no session.
//
// Cost: the date filter runs on the walk's metadata before any file is
// opened, so a session outside the window costs one lstat. A Claude Code or
// Codex file is read no further than its first 262144 bytes and reading
// stops once the fields sought are found; a Claude Code model is looked for
// in the last 65536 bytes only. Walks skip hidden entries, never follow
// symbolic links and never pass their depth limit.
//
// Every caller relies on this: latest first, at most `limit`, each session
// with a workspace and a title that is not tool-generated meta text, titles
// redacted, sessions a tool ran headless left out.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/environment.h"
#include "KelvoCore/paths.h"
#include "KelvoCore/reports.h"

namespace kelvo::Discovery {

// Fourteen days: the window every caller passes.
inline constexpr double window = 1209600;

inline constexpr size_t headBytes = 262144;
inline constexpr size_t modelTailBytes = 65536;

// A Claude Code line's "entrypoint" when a program, not a person, ran it.
inline constexpr std::array<std::string_view, 3> headlessEntrypoints{"sdk-cli", "sdk-ts", "sdk-py"};
// A Codex "session_meta" payload's "originator" for `codex exec`.
inline constexpr std::array<std::string_view, 1> headlessOriginators{"codex_exec"};

// Folders that are never a project, each with everything below it: the
// system's temporary folders and the user's TMPDIR.
using TemporaryRoots = std::vector<std::string>;
TemporaryRoots temporaryRoots(const Environment& environment);

// A file or session folder and its modification time (seconds since 1970).
struct Dated {
  std::filesystem::path path;
  double modified = 0;
  friend bool operator==(const Dated&, const Dated&) = default;
};

// Sessions active strictly after `now - within`, latest first; equal times
// keep the order Claude Code, Codex, Grok, Cursor, then walk order.
std::vector<DiscoveredSession> recent(const Paths& paths, size_t limit, double within, double now,
                                      const TemporaryRoots& temporary);

// Regular "jsonl" files at most `depth` levels below `under`, modified
// strictly after `after`, in walk order (names in byte order).
std::vector<Dated> files(const std::filesystem::path& under, int depth, double after);
// Folders at most two levels below `under` (or `under` itself) holding a
// "summary.json" modified strictly after `after`, dated by that file.
std::vector<Dated> grokDirs(const std::filesystem::path& under, double after);

std::optional<DiscoveredSession> claudeSession(const Dated& file);
std::optional<DiscoveredSession> codexSession(const Dated& file);
std::optional<DiscoveredSession> grokSession(const std::filesystem::path& folder, double modified);

}  // namespace kelvo::Discovery
