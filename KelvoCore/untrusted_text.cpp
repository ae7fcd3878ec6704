#include "KelvoCore/untrusted_text.h"

#include <algorithm>
#include <cstdint>

#include "KelvoCore/redaction.h"
#include "KelvoCore/text.h"
#include "KelvoCore/utf8.h"

namespace kelvo {
namespace {

// The line and paragraph separators (U+2028, U+2029) break a line in a text
// item as a line feed does, but would escape the cap on blank lines.
bool droppedScalar(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x061C || c == 0x180E || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

// Moves i past the escape sequence whose ESC was just read.
void skipEscape(std::string_view s, size_t& i) {
  if (i >= s.size()) return;
  char32_t kind = text::nextScalar(s, i);
  if (kind == ']') {
    while (i < s.size()) {
      char32_t c = text::nextScalar(s, i);
      if (c == 0x07) return;
      if (c == 0x1B) {
        // ESC "\" is the standard string terminator: both belong to it.
        if (i < s.size() && s[i] == '\\') ++i;
        return;
      }
    }
  } else if (kind == '[') {
    while (i < s.size()) {
      char32_t c = text::nextScalar(s, i);
      if (c >= 0x40 && c <= 0x7E) return;
    }
  }
}

}  // namespace

UntrustedText::UntrustedText(std::string_view text) : raw_(redactSecrets(text)) {}

const UntrustedText& UntrustedText::empty() {
  static const UntrustedText value;
  return value;
}

std::string UntrustedText::display() const { return clean(raw_, kDisplayLimit); }

std::string UntrustedText::shortened(size_t n) const {
  n = std::max<size_t>(n, 1);
  std::string s = clean(raw_, n > SIZE_MAX / 4 ? SIZE_MAX : 4 * n);
  for (char& c : s)
    if (c == '\n') c = ' ';
  // A character is at least a byte: most reasons and labels are shorter
  // than their limit in bytes, and need no count of their characters.
  if (s.size() <= n || text::characterCount(s, n + 1) <= n) return s;
  return std::string(text::prefixCharacters(s, n - 1)) + "…";
}

bool UntrustedText::looksLikeInstructions() const {
  std::string lower = text::lowercased(raw_);
  for (std::string_view phrase : steering)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

std::string UntrustedText::clean(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit * 4) + 3);
  size_t written = 0, lineFeeds = 0, i = 0;
  bool cut = false;
  while (i < text.size()) {
    if (written >= limit) {
      cut = true;
      break;
    }
    char32_t c = text::nextScalar(text, i);
    if (c == '\t') {
      out += '\t';
      ++written;
      lineFeeds = 0;
    } else if (c == '\n') {
      if (++lineFeeds <= 2) {
        out += '\n';
        ++written;
      }
    } else if (c == 0x1B) {
      skipEscape(text, i);
    } else if (!droppedScalar(c)) {
      text::appendScalar(out, c);
      ++written;
      lineFeeds = 0;
    }
  }
  if (cut) out += "…";
  return std::string(text::trimmed(out));
}

std::string UntrustedText::redactSecrets(std::string_view input) {
  std::string text = sanitizeUTF8(input);
  if (text::characterCount(text, 12) < 12) return text;
  redaction::redact(text);
  return text;
}

}  // namespace kelvo
