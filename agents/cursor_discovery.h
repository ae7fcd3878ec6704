#pragma once
// Cursor's agent conversations. Transcripts lie in per-project folders under
// ~/.cursor/projects, each named by the slug of its folder; the folder is
// recovered from the slugs of the folders Cursor's own records name (its
// editor workspace storage under ~/.config/Cursor/User, and its chat
// metadata), and a slug that two different folders share is dropped rather
// than guessed. ACP sessions lie under ~/.cursor/acp-sessions, one folder
// each with a "meta.json" naming its folder. The home folder, "/" and the
// temporary folders are never projects.
//
// Cost: the slug map reads each small record whole once per call; a
// transcript is read only when its time is inside the window, no further
// than its first 65536 bytes, and only up to its first user message.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/paths.h"
#include "KelvoCore/reports.h"
#include "agents/discovery.h"

namespace kelvo::Discovery {

inline constexpr size_t cursorHeadBytes = 65536;
// Characters (grapheme clusters) of a Cursor title.
inline constexpr size_t cursorTitleLimit = 240;

// Transcript sessions first, then the ACP sessions whose reference is new.
std::vector<DiscoveredSession> cursorSessions(const Paths& paths, double after, const TemporaryRoots& temporary);
std::optional<DiscoveredSession> cursorTranscript(const std::filesystem::path& transcript, const std::string& workspace,
                                                  double modified);
std::vector<DiscoveredSession> cursorACP(const Paths& paths, double after, const TemporaryRoots& temporary);

// Slug to folder (as Cursor wrote it), ambiguous slugs left out.
std::map<std::string, std::string> cursorSlugMap(const Paths& paths, const TemporaryRoots& temporary);
// "/home/ann/my app" gives "home-ann-my-app".
std::string cursorSlug(std::string_view folder);
// False for the home folder, "/", a temporary folder or anything below one,
// and for a path that is not absolute (it names no folder).
bool keepsProject(std::string_view folder, std::string_view home, const TemporaryRoots& temporary);
// A JSON number of milliseconds since 1970 as seconds; nothing for anything
// else or a value not above 0.
std::optional<double> milliseconds(const nlohmann::ordered_json* value);

}  // namespace kelvo::Discovery
