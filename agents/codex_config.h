#pragma once
// The user's own Codex configuration, ~/.codex/config.toml, read for a few
// top-level settings only: which provider it names (detection warns when it
// is not openai) and the address it gives the built-in provider (a
// privacy-mode turn, which ignores the rest, keeps it). A line-based read,
// not a TOML parser: keys after the first table header belong to that table
// and are never taken for top-level ones.
#include <optional>
#include <string>
#include <string_view>

#include "KelvoCore/paths.h"

namespace kelvo::CodexConfig {

// The top-level setting `key` as text (a quoted string's contents); none
// when the file is missing, unreadable or not UTF-8, or has no such key.
std::optional<std::string> setting(const Paths& paths, std::string_view key);

}  // namespace kelvo::CodexConfig
