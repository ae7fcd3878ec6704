#pragma once
// A tool's session reference comes from the tool's own output or from a
// session file on disk, and adapters pass it on a command line; a remote one
// even crosses a shell. Only references that look like what the tools make
// (UUIDs, thread ids: ASCII letters, digits, ".", "_", ":" and "-") are passed
// on, and never one starting with "-", which a tool would read as an option.
#include <optional>
#include <string>
#include <string_view>

#include "KelvoCore/provider.h"

namespace kelvo::SessionRef {

bool isSafe(std::string_view ref);

// A reference as a parser reads it from `harness`'s output: kept when safe;
// otherwise dropped with a line in the log, so the line reads as if it named
// no session and the agent keeps the one it had (stored, an unsafe reference
// would make every later continuation refuse). An empty one is none, unlogged.
std::optional<std::string> read(std::string_view ref, Harness harness);

// The request's reference when it is safe; throws AdapterError::unsupported
// otherwise.
const std::optional<std::string>& checked(const std::optional<std::string>& ref);

}  // namespace kelvo::SessionRef
