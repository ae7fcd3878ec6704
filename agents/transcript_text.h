#pragma once
// The user's own words in an agent transcript. Transcripts mix what the user
// typed with text the tools insert themselves (command wrappers, reminders,
// environment blocks, interruption notes, continuation summaries); a
// session's title is the first user text that is not such meta text.
// Everything here reads parsed JSON and keeps no state.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo::TranscriptText {

// Tested in order against the trimmed text, case-sensitively.
inline constexpr std::array<std::string_view, 15> metaPrefixes{
    "<command-",
    "<local-command",
    "<system-reminder",
    "<environment_context",
    "<user_instructions",
    "# AGENTS.md",
    "<permissions",
    "Caveat:",
    "[Request interrupted",
    "<bash-",
    "<task-notification",
    "<user-prompt-submit-hook",
    "This session is being continued",
    "<turn_aborted",
    "<user_shell_command",
};

// The text of a Claude or Cursor line's "message": its string "content"
// unchanged (empty included), or the "text" blocks of its content joined by
// line feeds. Nothing for a tool result, a content that is not a string or
// an array of objects, or no text at all.
std::optional<std::string> userText(const nlohmann::ordered_json* message);
// The "input_text" items of a Codex message's "content", joined by line feeds.
std::optional<std::string> codexText(const nlohmann::ordered_json* content);
// Blank text, or text that starts with a meta prefix after trimming.
bool isMeta(std::string_view text);

}  // namespace kelvo::TranscriptText
