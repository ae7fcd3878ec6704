#pragma once
// Outside bytes (agent output, session files, socket lines) may hold invalid
// UTF-8. Text enters the system through this one helper: every ill-formed
// sequence becomes U+FFFD, so later coding and display never throw on it.
#include <string>
#include <string_view>

namespace kelvo {

bool isValidUTF8(std::string_view s);
std::string sanitizeUTF8(std::string_view s);

}  // namespace kelvo
