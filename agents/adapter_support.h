#pragma once
// Small pieces shared by the adapters and parsers of the tools that take
// their task as an argument or a file (Grok, Cursor, Ombrel): the effort
// word of a tool whose highest level is "xhigh", the turn's scratch-file
// names, and what a parser needs to read a line of outside JSON and to word
// a failure.
//
// Lines are checked with json_scan before any value is built, so output
// nested deeper than json_scan::kMaxDepth reads as no object rather than
// exhausting the stack. A failure reason is agent text: it is redacted and
// cut to one line of 160 characters before it reaches a Finish.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "KelvoCore/json_value.h"
#include "KelvoCore/paths.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/typed_id.h"

namespace kelvo::AdapterSupport {

inline constexpr size_t kReasonLength = 160;

// The effort by its name, max as "xhigh" for tools with no higher level.
std::string_view effortUpToXhigh(Effort effort);

// `suffix` after the turn id reduced to safe characters, in the data root's
// "launch" folder, so an identifier can never lead outside it.
std::filesystem::path scratchFile(const Paths& paths, const TurnID& turn, std::string_view suffix);

// The object a text spells (white space around it allowed); a null value
// when it is not exactly one object of bounded depth. Invalid UTF-8 and lone
// surrogate escapes read as U+FFFD.
json::Value object(std::string_view text);

// The last piece of `text` split at line feeds, empty pieces dropped; empty
// when there is none.
std::string lastLine(std::string_view text);
// "The agent quit with code N and gave no reason."
std::string quitWithoutReason(int32_t exitCode);
// Secrets redacted, then one line of at most `limit` characters.
std::string reason(std::string_view text, size_t limit = kReasonLength);
// A failure text that reads as a plan cap: "usage limit" or "rate limit" in
// any letter case.
bool mentionsPlanCap(std::string_view text);

}  // namespace kelvo::AdapterSupport
