#pragma once
// The system log: journald under the identifier "com.marlet.orvane" with the
// component as the CATEGORY field, or standard error when there is no journal.
// Lines are public text: never pass a secret, a prompt or an API key here.
//
// Messages carry outside text (links, bus arguments, agent output, file
// names, tool output), so every message is passed through `escaped` on its
// way to either sink: no message can start a forged line of its own, drive
// the terminal that shows it, or reorder what a reader sees.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::log {

enum class Level { debug, info, notice, error, fault };

void write(std::string_view category, Level level, std::string_view message);

// Longest message written; the rest is dropped with a note of its size.
inline constexpr size_t kMaxMessageBytes = 8192;

// `text` as one printable line: line breaks, tabs and the other control
// characters as "\n", "\r", "\t", "\x1b"; the invisible characters that
// break, join or reorder a line (U+2028, U+202E, ...) and C1 controls as
// "\u2028"; bytes of ill-formed UTF-8 as "\xff". Everything else, other
// scripts and backslashes included, is kept as it is. Clipped at
// kMaxMessageBytes, never inside an escape or a character.
std::string escaped(std::string_view text);

inline void info(std::string_view category, std::string_view message) { write(category, Level::info, message); }
inline void error(std::string_view category, std::string_view message) { write(category, Level::error, message); }

// Replaces every occurrence of the user's home folder with "~".
std::string abbreviateHome(std::string_view text);

}  // namespace kelvo::log
