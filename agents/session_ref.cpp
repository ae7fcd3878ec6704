#include "agents/session_ref.h"

#include <algorithm>

#include "agents/turn_contract.h"

namespace kelvo::SessionRef {
namespace {

bool isRefByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

}  // namespace

bool isSafe(std::string_view ref) {
  return !ref.empty() && ref.front() != '-' && std::all_of(ref.begin(), ref.end(), isRefByte);
}

const std::optional<std::string>& checked(const std::optional<std::string>& ref) {
  if (ref && !isSafe(*ref))
    throw AdapterError::unsupported("The session to continue has a reference that cannot be passed to the tool.");
  return ref;
}

}  // namespace kelvo::SessionRef
