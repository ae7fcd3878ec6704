#pragma once
// Outside bytes (agent output, session files, socket lines) may hold invalid
// UTF-8. Text enters the system through this one helper: every ill-formed
// sequence becomes U+FFFD, so later coding and display never throw on it.
#include <string>
#include <string_view>

namespace kelvo {

bool isValidUTF8(std::string_view s);
// Length of the well-formed sequence that starts at s[at], or 0 when the
// byte there starts none.
size_t utf8SequenceLength(std::string_view s, size_t at);
std::string sanitizeUTF8(std::string_view s);

}  // namespace kelvo
