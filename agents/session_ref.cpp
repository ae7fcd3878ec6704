/*
 * Both entry points apply one character test but fail differently: a bad reference in tool output
 * is dropped, one in a request throws.
 */
#include "agents/session_ref.h"

#include <algorithm>

#include "KelvoCore/log.h"
#include "agents/turn_contract.h"

namespace kelvo::SessionRef {
namespace {

bool isRefByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

}  // namespace

bool isSafe(std::string_view ref) {
  // The empty test must come first, as front() on an empty view is undefined. "a-1" passes, "-a1"
  // does not.
  return !ref.empty() && ref.front() != '-' && std::all_of(ref.begin(), ref.end(), isRefByte);
}

std::optional<std::string> read(std::string_view ref, Harness harness) {
  if (isSafe(ref)) return std::string(ref);
  if (!ref.empty())
    log::info("session", std::string(displayName(harness)) +
                             " named a session that cannot be passed to it again; the line is read without it: " +
                             std::string(ref));
  return std::nullopt;
}

// Returns the argument itself, so the result must not outlive it. No reference passes through; a
// present but empty one throws, unlike in read().
const std::optional<std::string>& checked(const std::optional<std::string>& ref) {
  if (ref && !isSafe(*ref))
    throw AdapterError::unsupported("The session to continue has a reference that cannot be passed to the tool.");
  return ref;
}

}  // namespace kelvo::SessionRef
