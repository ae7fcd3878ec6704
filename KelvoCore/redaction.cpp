#include "KelvoCore/redaction.h"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "KelvoCore/text.h"

namespace kelvo::redaction {
namespace {

constexpr std::string_view kMarker = "[redacted]";
constexpr size_t npos = std::string_view::npos;

// ---- characters ----------------------------------------------------------

using Table = std::array<bool, 256>;

template <class Pred>
constexpr Table table(Pred pred) {
  Table t{};
  for (int c = 0; c < 128; ++c) t[static_cast<size_t>(c)] = pred(static_cast<char>(c));
  return t;
}

constexpr bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
constexpr Table kAlnum = table(alnum);
constexpr Table kAlnumUnderscore = table([](char c) { return alnum(c) || c == '_'; });
constexpr Table kAlnumDash = table([](char c) { return alnum(c) || c == '-'; });
constexpr Table kAlnumUnderscoreDash = table([](char c) { return alnum(c) || c == '_' || c == '-'; });
constexpr Table kUpperDigit = table([](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
constexpr Table kUpperSpace = table([](char c) { return (c >= 'A' && c <= 'Z') || c == ' '; });
constexpr Table kBearerValue = table([](char c) {
  return alnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '-';
});
// \w and \s on ASCII, as ICU defines them.
constexpr Table kWord = kAlnumUnderscore;
constexpr Table kSpace = table([](char c) { return (c >= '\t' && c <= '\r') || c == ' '; });

bool in(const Table& t, char c) { return t[static_cast<unsigned char>(c)]; }

// ICU's own sets for non-ASCII characters: \w and \s as its regular
// expressions define them, and those under (?i), closed over case.
struct Sets {
  icu::UnicodeSet word, wordI, spaceI, bearerValueI;
};

icu::UnicodeSet frozen(const char* pattern, bool caseInsensitive) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(pattern, -1, US_INV), status);
  if (U_FAILURE(status)) throw std::logic_error(std::string("bad character set ") + pattern);
  if (caseInsensitive) set.closeOver(USET_CASE_INSENSITIVE);
  set.removeAllStrings();
  set.freeze();
  return set;
}

const Sets& sets() {
  static const Sets s{
      frozen("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\u200c\\u200d]", false),
      frozen("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\u200c\\u200d]", true),
      frozen("[\\p{WhiteSpace}]", true),
      frozen("[A-Za-z0-9._~+/\\-]", true),
  };
  return s;
}

char32_t scalarAt(std::string_view s, size_t i, size_t& next) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    next = i + 1;
    return b;
  }
  next = i;
  return text::nextScalar(s, next);
}

size_t previousStart(std::string_view s, size_t i) {
  do --i;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
  return i;
}

// The scalar that ends at `i`, and where it starts.
char32_t scalarBefore(std::string_view s, size_t i, size_t& start) {
  start = previousStart(s, i);
  size_t next = 0;
  return scalarAt(s, start, next);
}

bool isWord(char32_t c) { return c < 0x80 ? kWord[c] : sets().word.contains(static_cast<UChar32>(c)); }
bool isWordI(char32_t c) { return c < 0x80 ? kWord[c] : sets().wordI.contains(static_cast<UChar32>(c)); }
bool isSpaceI(char32_t c) { return c < 0x80 ? kSpace[c] : sets().spaceI.contains(static_cast<UChar32>(c)); }
bool isBearerValueI(char32_t c) {
  return c < 0x80 ? kBearerValue[c] : sets().bearerValueI.contains(static_cast<UChar32>(c));
}
bool isQuote(char32_t c) { return c == '"' || c == '\''; }

// What \b passes over: a mark that extends the character before it, or a
// format character.
bool isCombining(char32_t c) {
  if (c < 0x80) return false;
  const auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND) || u_charType(u) == U_FORMAT_CHAR;
}

// ICU's \b: never before a combining character; elsewhere where a word
// character meets a non-word one, the one before being the nearest
// non-combining character. Walking back crosses only the combining run
// right before `i`, and a candidate position is tested once.
bool wordBoundary(std::string_view s, size_t i) {
  bool here = false;
  if (i < s.size()) {
    size_t next = 0;
    const char32_t c = scalarAt(s, i, next);
    if (isCombining(c)) return false;
    here = isWord(c);
  }
  bool before = false;
  for (size_t j = i; j > 0;) {
    j = previousStart(s, j);
    size_t next = 0;
    const char32_t c = scalarAt(s, j, next);
    if (!isCombining(c)) {
      before = isWord(c);
      break;
    }
  }
  return here != before;
}

// The end of the run of bytes in `t` from i.
size_t runEnd(std::string_view s, size_t i, const Table& t) {
  while (i < s.size() && in(t, s[i])) ++i;
  return i;
}

// The first byte `c` at or after `from`. A call costs memchr more than a
// few bytes' look, so the next 16 bytes are looked at by hand first: text
// made of nothing but `c` costs a few cycles a byte, not a call.
size_t findByte(std::string_view s, char c, size_t from) {
  const size_t near = std::min(from + 16, s.size());
  for (size_t i = from; i < near; ++i)
    if (s[i] == c) return i;
  if (near >= s.size()) return npos;
  const void* hit = std::memchr(s.data() + near, c, s.size() - near);
  return hit == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(hit) - s.data());
}

// The first `literal` at or after `from`, found by its byte at `anchor`
// (one rare in agent text); memmem is slow on short needles.
size_t find(std::string_view s, std::string_view literal, size_t from, size_t anchor = 0) {
  for (size_t a = findByte(s, literal[anchor], from + anchor); a != npos; a = findByte(s, literal[anchor], a + 1)) {
    const size_t p = a - anchor;
    if (p + literal.size() <= s.size() && s[p] == literal[0] &&
        std::memcmp(s.data() + p, literal.data(), literal.size()) == 0)
      return p;
  }
  return npos;
}

// The next position at or after `from` of either of two bytes.
class EitherByte {
 public:
  EitherByte(std::string_view s, char a, char b) : s_(s), a_(a), b_(b) {}
  size_t next(size_t from) {
    if (fresh_ || nextA_ < from) nextA_ = at(a_, from);
    if (fresh_ || nextB_ < from) nextB_ = at(b_, from);
    fresh_ = false;
    return std::min(nextA_, nextB_);
  }

 private:
  size_t at(char c, size_t from) const { return findByte(s_, c, from); }
  std::string_view s_;
  char a_, b_;
  size_t nextA_ = npos, nextB_ = npos;
  bool fresh_ = true;
};

bool startsWith(std::string_view s, size_t at, std::string_view literal) {
  return at <= s.size() && s.substr(at, literal.size()) == literal;
}

// ---- the pass every pattern shares -----------------------------------------

struct Found {
  size_t begin = npos;  // where the match starts
  size_t kept = npos;   // the match's text from `begin` to here stays
  size_t end = npos;    // the rest, up to here, becomes the marker
};

// Leftmost-first, non-overlapping matches, each search resuming where the
// last match ended, as a regular expression's replaceAll, written to `out`;
// false when nothing matched. `next(s, from)` is the first match that
// starts at or after `from`.
template <class Next>
bool replaceAll(std::string_view s, Next next, std::string& out) {
  Found f = next(s, 0);
  if (f.begin == npos) return false;
  out.clear();
  out.reserve(s.size());
  size_t copied = 0;
  for (; f.begin != npos; f = next(s, f.end)) {
    out.append(s.substr(copied, f.kept - copied));
    out += kMarker;
    copied = f.end;
    if (f.end >= s.size()) break;
  }
  out.append(s.substr(copied));
  return true;
}

// The first match at a position where `literal` occurs, tried in order;
// `at(s, position)` is where a match that starts there ends, or npos.
template <class At>
Found firstAtLiteral(std::string_view s, size_t from, std::string_view literal, size_t anchor, At at) {
  for (size_t p = find(s, literal, from, anchor); p != npos; p = find(s, literal, p + 1, anchor)) {
    const size_t end = at(s, p);
    if (end != npos) return {p, p, end};
  }
  return {};
}

// `literal`, then a run of `t` of at least `least` bytes: the whole run.
template <bool kBoundary>
Found prefixedRun(std::string_view s, size_t from, std::string_view literal, size_t anchor, const Table& t,
                  size_t least) {
  return firstAtLiteral(s, from, literal, anchor, [&](std::string_view text, size_t p) {
    if (kBoundary && !wordBoundary(text, p)) return npos;
    const size_t start = p + literal.size();
    const size_t end = runEnd(text, start, t);
    return end - start >= least ? end : npos;
  });
}

// ---- the patterns, in order ------------------------------------------------

// "-----BEGIN " then a label of capitals and spaces ending in "PRIVATE KEY",
// then "-----": where it ends, or npos.
size_t pemBoundaryEnd(std::string_view s, size_t p, std::string_view opening) {
  const size_t label = p + opening.size();
  const size_t end = runEnd(s, label, kUpperSpace);
  constexpr std::string_view kind = "PRIVATE KEY";
  if (end - label < kind.size() || s.substr(end - kind.size(), kind.size()) != kind) return npos;
  return startsWith(s, end, "-----") ? end + 5 : npos;
}

// -----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|\z)
Found privateKey(std::string_view s, size_t from) {
  return firstAtLiteral(s, from, "-----BEGIN ", 7, [](std::string_view text, size_t p) {
    const size_t body = pemBoundaryEnd(text, p, "-----BEGIN ");
    if (body == npos) return npos;
    for (size_t e = find(text, "-----END ", body, 6); e != npos; e = find(text, "-----END ", e + 1, 6))
      if (const size_t end = pemBoundaryEnd(text, e, "-----END "); end != npos) return end;
    return text.size();
  });
}

// sk-ant-[A-Za-z0-9_\-]{16}[A-Za-z0-9_\-]*
Found anthropic(std::string_view s, size_t from) {
  return prefixedRun<false>(s, from, "sk-ant-", 1, kAlnumUnderscoreDash, 16);
}

// \bsk-(?:proj-|svcacct-)?[A-Za-z0-9_\-]{20}[A-Za-z0-9_\-]*
// Both markers are made of the run's own characters, so the match is "sk-"
// and the whole run after it whenever that run has 20 or more.
Found openAI(std::string_view s, size_t from) {
  return prefixedRun<true>(s, from, "sk-", 1, kAlnumUnderscoreDash, 20);
}

// \bgh[pousr]_[A-Za-z0-9]{30}[A-Za-z0-9]*
Found gitHubClassic(std::string_view s, size_t from) {
  for (size_t u = find(s, "_", from + 3); u != npos; u = find(s, "_", u + 1)) {
    const size_t p = u - 3;
    if (s[p] != 'g' || s[p + 1] != 'h' || std::string_view("pousr").find(s[p + 2]) == npos) continue;
    if (!wordBoundary(s, p)) continue;
    const size_t end = runEnd(s, u + 1, kAlnum);
    if (end - (u + 1) >= 30) return {p, p, end};
  }
  return {};
}

// \bgithub_pat_[A-Za-z0-9_]{30}[A-Za-z0-9_]*
Found gitHubFineGrained(std::string_view s, size_t from) {
  return prefixedRun<true>(s, from, "github_pat_", 5, kAlnumUnderscore, 30);
}

// \bAKIA[A-Z0-9]{16}\b
Found awsAccessKey(std::string_view s, size_t from) {
  return firstAtLiteral(s, from, "AKIA", 1, [](std::string_view text, size_t p) {
    const size_t end = p + 20;
    if (end > text.size() || runEnd(text.substr(0, end), p + 4, kUpperDigit) != end) return npos;
    return wordBoundary(text, p) && wordBoundary(text, end) ? end : npos;
  });
}

// \bxox[abposr]-[A-Za-z0-9\-]{10}[A-Za-z0-9\-]*
Found slack(std::string_view s, size_t from) {
  return firstAtLiteral(s, from, "xox", 0, [](std::string_view text, size_t p) {
    if (p + 5 > text.size() || std::string_view("abposr").find(text[p + 3]) == npos || text[p + 4] != '-') return npos;
    if (!wordBoundary(text, p)) return npos;
    const size_t end = runEnd(text, p + 5, kAlnumDash);
    return end - (p + 5) >= 10 ? end : npos;
  });
}

// \bAIza[A-Za-z0-9_\-]{35}
Found google(std::string_view s, size_t from) {
  return firstAtLiteral(s, from, "AIza", 2, [](std::string_view text, size_t p) {
    const size_t end = p + 39;
    if (end > text.size() || runEnd(text.substr(0, end), p + 4, kAlnumUnderscoreDash) != end) return npos;
    return wordBoundary(text, p) ? end : npos;
  });
}

// \b[sr]k_(?:live|test)_[A-Za-z0-9]{16}[A-Za-z0-9]*
Found stripe(std::string_view s, size_t from) {
  for (size_t k = find(s, "k_", from + 1); k != npos; k = find(s, "k_", k + 1)) {
    const size_t p = k - 1;
    if ((s[p] != 's' && s[p] != 'r') || !(startsWith(s, k + 2, "live_") || startsWith(s, k + 2, "test_"))) continue;
    if (!wordBoundary(s, p)) continue;
    const size_t end = runEnd(s, k + 7, kAlnum);
    if (end - (k + 7) >= 16) return {p, p, end};
  }
  return {};
}

// (?i)\bbearer[\s]+[A-Za-z0-9._~+/\-]{20}[A-Za-z0-9._~+/\-]*=*
// No character outside ASCII folds to a letter of "bearer"; the value's
// class, closed over case, also holds U+017F and U+212A.
Found bearer(std::string_view s, size_t from) {
  constexpr std::string_view word = "bearer";
  EitherByte b(s, 'b', 'B');
  for (size_t p = b.next(from); p != npos && p + word.size() <= s.size(); p = b.next(p + 1)) {
    bool same = true;
    for (size_t k = 1; k < word.size() && same; ++k) same = (s[p + k] | 0x20) == word[k];
    if (!same || !wordBoundary(s, p)) continue;
    size_t i = p + word.size(), next = 0;
    size_t spaces = 0;
    while (i < s.size() && isSpaceI(scalarAt(s, i, next))) i = next, ++spaces;
    if (spaces == 0) continue;
    size_t count = 0;
    while (i < s.size() && isBearerValueI(scalarAt(s, i, next))) i = next, ++count;
    if (count < 20) continue;
    while (i < s.size() && s[i] == '=') ++i;
    return {p, p, i};
  }
  return {};
}

// ---- a credential written as name and value --------------------------------

// Reads text with ICU's full case folding, a code unit at a time, as its
// case-insensitive literals compare; ASCII folds by itself.
class Folded {
 public:
  Folded(std::string_view s, size_t at, size_t limit) : s_(s), i_(at), limit_(limit) {}
  int next() {
    if (pos_ < len_) return units_[pos_++];
    if (i_ >= limit_) return -1;
    const auto b = static_cast<unsigned char>(s_[i_]);
    if (b < 0x80) {
      ++i_;
      return b >= 'A' && b <= 'Z' ? b + 32 : b;
    }
    size_t next = 0;
    const char32_t c = scalarAt(s_, i_, next);
    i_ = next;
    UChar in[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(in, n, static_cast<UChar32>(c));
    UErrorCode status = U_ZERO_ERROR;
    len_ = u_strFoldCase(units_, kUnits, in, n, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status) || len_ <= 0) len_ = 0;
    pos_ = 0;
    return len_ > 0 ? units_[pos_++] : -1;
  }
  // Whether the last unit read left part of a character's folding unread:
  // a literal never ends there.
  bool midCharacter() const { return pos_ < len_; }
  size_t position() const { return i_; }

 private:
  static constexpr int32_t kUnits = 8;
  std::string_view s_;
  size_t i_, limit_;
  UChar units_[kUnits]{};
  int32_t len_ = 0, pos_ = 0;
};

// Where the folded literal `word` read from `at` ends, or npos. ASCII is
// compared as it stands until a character outside it needs folding.
size_t literalEnd(std::string_view s, size_t at, size_t limit, std::string_view word) {
  size_t i = at, k = 0;
  for (; k < word.size() && i < limit; ++k, ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) break;
    if ((b >= 'A' && b <= 'Z' ? b + 32 : b) != static_cast<unsigned char>(word[k])) return npos;
  }
  if (k == word.size()) return i;
  if (i >= limit) return npos;
  Folded f(s, i, limit);
  for (; k < word.size(); ++k)
    if (f.next() != word[k]) return npos;
  return f.midCharacter() ? npos : f.position();
}

// (api[_\-]?key|token|secret|password|passwd) at `at`, case-insensitive:
// where it ends (at most `limit`), or npos.
size_t keywordEnd(std::string_view s, size_t at, size_t limit) {
  if (size_t api = literalEnd(s, at, limit, "api"); api != npos) {
    if (api < limit && (s[api] == '_' || s[api] == '-'))
      if (size_t end = literalEnd(s, api + 1, limit, "key"); end != npos) return end;
    return literalEnd(s, api, limit, "key");
  }
  static constexpr std::string_view kWords[] = {"token", "secret", "password", "passwd"};
  for (std::string_view word : kWords)
    if (size_t end = literalEnd(s, at, limit, word); end != npos) return end;
  return npos;
}

// Whether a keyword could start at `at`: in ASCII its first two letters
// must be "ap", "to", "se" or "pa"; outside ASCII (U+017F folds to an s)
// the folding compare decides.
bool mayStartKeyword(std::string_view s, size_t at) {
  if (at + 1 >= s.size()) return false;
  const auto first = static_cast<unsigned char>(s[at]), second = static_cast<unsigned char>(s[at + 1]);
  if (first >= 0x80 || second >= 0x80) return true;
  const char a = static_cast<char>(first | 0x20), b = static_cast<char>(second | 0x20);
  return (a == 'a' && b == 'p') || (a == 't' && b == 'o') || (a == 's' && b == 'e') || (a == 'p' && b == 'a');
}

// (?i)(api[_\-]?key|token|secret|password|passwd)([\w]*)(["']?[\s]*[=:][\s]*["']?)([^\s"']{12}[^\s"']*)
// replaced by "$1$2$3[redacted]".
//
// Driven by the separators: none of the name's characters is a quote, white
// space, "=" or ":", so the name is the run of word characters that ends
// right before the separator's optional quote and white space, and the
// match starts at the first keyword in it (or at "api-" just before it).
// Each separator looks back over its own white space and run, which no
// other separator shares, and forward over at most 12 characters before a
// match is known, so no character is read more than a few times.
Found namedSecret(std::string_view s, size_t from) {
  EitherByte separators(s, '=', ':');
  for (size_t p = separators.next(from); p != npos; p = separators.next(p + 1)) {
    size_t next = 0, b = 0;
    // The name's end: back over white space, then an optional quote.
    size_t nameEnd = p;
    while (nameEnd > from && isSpaceI(scalarBefore(s, nameEnd, b))) nameEnd = b;
    if (nameEnd > from && isQuote(static_cast<unsigned char>(s[nameEnd - 1]))) --nameEnd;
    size_t runStart = nameEnd;
    while (runStart > from && isWordI(scalarBefore(s, runStart, b))) runStart = b;
    // The keyword: "api-" may stand just before the run, its "key" inside.
    size_t begin = npos;
    if (runStart >= from + 4 && s[runStart - 1] == '-' && keywordEnd(s, runStart - 4, nameEnd) != npos)
      begin = runStart - 4;
    for (size_t q = runStart; begin == npos && q < nameEnd; q = next) {
      scalarAt(s, q, next);
      if (mayStartKeyword(s, q) && keywordEnd(s, q, nameEnd) != npos) begin = q;
    }
    if (begin == npos) continue;
    // The value: at least 12 characters, none white space or a quote.
    size_t v = p + 1;
    while (v < s.size() && isSpaceI(scalarAt(s, v, next))) v = next;
    if (v < s.size() && isQuote(static_cast<unsigned char>(s[v]))) ++v;
    size_t end = v, count = 0;
    for (; end < s.size() && count < 12; ++count) {
      const char32_t c = scalarAt(s, end, next);
      if (isSpaceI(c) || isQuote(c)) break;
      end = next;
    }
    if (count < 12) continue;
    while (end < s.size()) {
      const char32_t c = scalarAt(s, end, next);
      if (isSpaceI(c) || isQuote(c)) break;
      end = next;
    }
    return {begin, v, end};
  }
  return {};
}

}  // namespace

// The text's own buffer and one more take turns as a pass's input and
// output, so a line with secrets of several kinds costs one allocation.
bool redact(std::string& text) {
  std::string spare;
  bool changed = false;
  for (auto pattern : {privateKey, anthropic, openAI, gitHubClassic, gitHubFineGrained, awsAccessKey, slack, google,
                       stripe, bearer, namedSecret})
    if (replaceAll(text, pattern, spare)) {
      std::swap(text, spare);
      changed = true;
    }
  return changed;
}

}  // namespace kelvo::redaction
