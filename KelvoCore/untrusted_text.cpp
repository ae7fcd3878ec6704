#include "KelvoCore/untrusted_text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "KelvoCore/log.h"
#include "KelvoCore/text.h"
#include "KelvoCore/utf8.h"

namespace kelvo {
namespace {

struct Redaction {
  text::Regex pattern;
  std::u16string replacement;
};

// In order; each pattern sees the output of the one before. Vendor key
// characters are ASCII by the vendors' formats.
//
// Written for ICU's backtracking engine on megabyte lines: "x{16,}" is spelt
// "x{16}x*" and \w, \s go inside brackets, because ICU runs a bracketed set
// under "*" or "+" as a flat loop, while a counted or shorthand loop keeps one
// backtracking state per character and overflows on a long run.
const std::vector<Redaction>& redactions() {
  static const std::vector<Redaction> table = [] {
    const std::u16string marker = u"[redacted]";
    auto rule = [&](std::string_view pattern) { return Redaction{text::Regex(pattern), marker}; };
    std::vector<Redaction> t;
    // PEM private key (RFC 7468), to the end of the text when the end line is missing.
    t.push_back(rule(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|\z))"));
    t.push_back(rule(R"(sk-ant-[A-Za-z0-9_\-]{16}[A-Za-z0-9_\-]*)"));                          // Anthropic
    t.push_back(rule(R"(\bsk-(?:proj-|svcacct-)?[A-Za-z0-9_\-]{20}[A-Za-z0-9_\-]*)"));          // OpenAI
    t.push_back(rule(R"(\bgh[pousr]_[A-Za-z0-9]{30}[A-Za-z0-9]*)"));                             // GitHub classic
    t.push_back(rule(R"(\bgithub_pat_[A-Za-z0-9_]{30}[A-Za-z0-9_]*)"));                          // GitHub fine-grained
    t.push_back(rule(R"(\bAKIA[A-Z0-9]{16}\b)"));                                                // AWS access key id
    t.push_back(rule(R"(\bxox[abposr]-[A-Za-z0-9\-]{10}[A-Za-z0-9\-]*)"));                       // Slack
    t.push_back(rule(R"(\bAIza[A-Za-z0-9_\-]{35})"));                                            // Google API key
    t.push_back(rule(R"(\b[sr]k_(?:live|test)_[A-Za-z0-9]{16}[A-Za-z0-9]*)"));                   // Stripe
    t.push_back(rule(R"((?i)\bbearer[\s]+[A-Za-z0-9._~+/\-]{20}[A-Za-z0-9._~+/\-]*=*)"));        // HTTP bearer (RFC 6750)
    // A credential written as name and value. The match starts at the keyword
    // rather than at the name's first letter: the name is a run of word
    // characters around it either way, so the text kept and the value
    // replaced are the same, and a long word is not rescanned from every
    // letter. A quote may close the name, as in JSON and YAML: "password": "…".
    t.push_back(Redaction{
        text::Regex(R"((?i)(api[_\-]?key|token|secret|password|passwd)([\w]*)(["']?[\s]*[=:][\s]*["']?)([^\s"']{12}[^\s"']*))"),
        u"$1$2$3[redacted]"});
    return t;
  }();
  return table;
}

bool droppedScalar(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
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
  if (text::characterCount(s, n + 1) <= n) return s;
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
  std::u16string wide = text::toUTF16(text);
  bool changed = false;
  for (const Redaction& r : redactions()) {
    text::Replaced16 out = r.pattern.replaceAll16(wide, r.replacement);
    if (out.unchanged) continue;
    if (!out.complete) {
      out.text += u"[redacted]";
      log::write("text", log::Level::notice,
                 "A redaction search reached its work limit; the unchecked rest of the text (" +
                     std::to_string(wide.size() - out.restFrom) + " code units) was withheld.");
    }
    wide = std::move(out.text);
    changed = true;
  }
  return changed ? text::toUTF8(wide) : text;
}

}  // namespace kelvo
