#include "KelvoCore/text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kelvo::text {
namespace {

// ICU indexes with int32_t; agent text is megabytes, far below this.
int32_t icuLength(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("text too long for ICU");
  return static_cast<int32_t>(n);
}

icu::StringPiece icuBytes(std::string_view s) { return icu::StringPiece(s.data(), icuLength(s.size())); }

size_t utf16Units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

}  // namespace

// ---- encodings ---------------------------------------------------------------

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

char32_t nextScalar(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  UChar32 c;
  int32_t at = icuLength(i);
  U8_NEXT(s.data(), at, icuLength(s.size()), c);
  i = static_cast<size_t>(at);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void appendScalar(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u16string toUTF16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = nextScalar(utf8, i);
    if (c > 0xFFFF) {
      out += static_cast<char16_t>(U16_LEAD(c));
      out += static_cast<char16_t>(U16_TRAIL(c));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string toUTF8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() + utf16.size() / 2);
  for (size_t i = 0; i < utf16.size();) {
    char32_t c = utf16[i++];
    if (U16_IS_LEAD(c) && i < utf16.size() && U16_IS_TRAIL(utf16[i])) {
      c = static_cast<char32_t>(U16_GET_SUPPLEMENTARY(c, utf16[i]));
      ++i;
    } else if (U16_IS_SURROGATE(c)) {
      c = U'\uFFFD';
    }
    appendScalar(out, c);
  }
  return out;
}

std::string_view lastUTF16Units(std::string_view s, size_t at, size_t n) {
  size_t begin = std::min(at, s.size()), units = 0;
  while (begin > 0) {
    int32_t i = icuLength(begin);
    UChar32 c;
    U8_PREV(s.data(), 0, i, c);
    size_t u = c < 0 ? 1 : utf16Units(static_cast<char32_t>(c));
    if (units + u > n) break;
    units += u;
    begin = static_cast<size_t>(i);
  }
  return s.substr(begin, std::min(at, s.size()) - begin);
}

// ---- characters --------------------------------------------------------------

namespace {

// Making a break iterator loads rule data; each thread clones one prototype.
icu::BreakIterator& characterIterator() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::logic_error("ICU character break rules are missing");
    return it;
  }();
  thread_local std::unique_ptr<icu::BreakIterator> mine(prototype->clone());
  return *mine;
}

// Walks character boundaries; `visit(begin, end)` returns false to stop.
template <class Visit>
void walkCharacters(std::string_view s, Visit visit) {
  if (isASCII(s)) {
    for (size_t i = 0; i < s.size();) {
      size_t n = s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
      if (!visit(i, i + n)) return;
      i += n;
    }
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::LocalUTextPointer ut(utext_openUTF8(nullptr, s.data(), s.size(), &status));
  icu::BreakIterator& it = characterIterator();
  it.setText(ut.getAlias(), status);
  if (U_FAILURE(status)) throw std::logic_error("ICU could not read the text");
  for (int32_t b = it.first(), e = it.next(); e != icu::BreakIterator::DONE; b = e, e = it.next())
    if (!visit(static_cast<size_t>(b), static_cast<size_t>(e))) break;
}

}  // namespace

size_t characterCount(std::string_view s, size_t stopAt) {
  size_t count = 0;
  if (count >= stopAt) return count;
  walkCharacters(s, [&](size_t, size_t) { return ++count < stopAt; });
  return count;
}

std::string_view prefixCharacters(std::string_view s, size_t n) {
  size_t end = 0, count = 0;
  if (n == 0) return s.substr(0, 0);
  walkCharacters(s, [&](size_t, size_t e) {
    end = e;
    return ++count < n;
  });
  return s.substr(0, end);
}

void forEachCharacter(std::string_view s, const std::function<bool(std::string_view)>& f) {
  walkCharacters(s, [&](size_t b, size_t e) { return f(s.substr(b, e - b)); });
}

// ---- case --------------------------------------------------------------------

namespace {

bool turkicLocale() {
  static const bool turkic = [] {
    std::string_view lang = icu::Locale::getDefault().getLanguage();
    return lang == "tr" || lang == "az";
  }();
  return turkic;
}

template <class Map>
std::string mapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out, icuLength(s.size()));
  UErrorCode status = U_ZERO_ERROR;
  map(icuBytes(s), sink, status);
  if (U_FAILURE(status)) throw std::logic_error("ICU case mapping failed");
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::string folded(std::string_view s) {
  if (!turkicLocale() && isASCII(s)) return asciiLower(s);
  uint32_t options = turkicLocale() ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
  return mapCase(s, [&](icu::StringPiece p, icu::ByteSink& sink, UErrorCode& st) {
    icu::CaseMap::utf8Fold(options, p, sink, nullptr, st);
  });
}

}  // namespace

std::string lowercased(std::string_view s) {
  if (isASCII(s)) return asciiLower(s);
  return mapCase(s, [](icu::StringPiece p, icu::ByteSink& sink, UErrorCode& st) {
    icu::CaseMap::utf8ToLower("", 0, p, sink, nullptr, st);
  });
}

std::string uppercased(std::string_view s) {
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    return out;
  }
  return mapCase(s, [](icu::StringPiece p, icu::ByteSink& sink, UErrorCode& st) {
    icu::CaseMap::utf8ToUpper("", 0, p, sink, nullptr, st);
  });
}

std::string upperFirst(std::string_view s) {
  std::string_view first = prefixCharacters(s, 1);
  return uppercased(first) + std::string(s.substr(first.size()));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  return folded(haystack).find(folded(needle)) != std::string::npos;
}

// ---- character classes -------------------------------------------------------

bool isLetter(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool isNumber(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhiteSpace(char32_t c) {
  if (c == '\t' || c == ' ') return true;
  return c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhiteSpaceOrLineBreak(char32_t c) { return isWhiteSpace(c) || isLineBreak(c); }

// ---- trimming and lines ------------------------------------------------------

namespace {

template <class Drop>
std::string_view trimScalars(std::string_view s, Drop drop) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!drop(nextScalar(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    int32_t i = icuLength(end);
    UChar32 c;
    U8_PREV(s.data(), icuLength(begin), i, c);
    if (!drop(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c))) break;
    end = static_cast<size_t>(i);
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string_view trimmed(std::string_view s) { return trimScalars(s, isWhiteSpaceOrLineBreak); }

std::string_view trimmedWhiteSpace(std::string_view s) { return trimScalars(s, isWhiteSpace); }

std::string_view trimmedOf(std::string_view s, std::string_view asciiSet) {
  size_t begin = s.find_first_not_of(asciiSet);
  if (begin == std::string_view::npos) return s.substr(0, 0);
  return s.substr(begin, s.find_last_not_of(asciiSet) - begin + 1);
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    if (isLineBreak(nextScalar(s, i))) {
      if (at > start) out.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> pieces(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= s.size();) {
    const size_t end = std::min(s.find(separator, start), s.size());
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// ---- regular expressions -----------------------------------------------------

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

std::unique_ptr<icu::RegexPattern> compilePattern(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  std::unique_ptr<icu::RegexPattern> p(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icuBytes(pattern)), 0, where, status));
  if (U_FAILURE(status)) return nullptr;
  return p;
}

bool stoppedEarly(UErrorCode status) {
  return status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW || status == U_REGEX_STOPPED_BY_CALLER ||
         status == U_MEMORY_ALLOCATION_ERROR;
}

// A matcher over a read-only alias of `text`, with the work limit set.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern, const icu::UnicodeString& input) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(input, status));
  if (U_FAILURE(status)) throw std::bad_alloc();
  m->setTimeLimit(static_cast<int32_t>(Regex::workUnits(static_cast<size_t>(input.length()))), status);
  return m;
}

icu::UnicodeString alias(std::u16string_view s) {
  return icu::UnicodeString(false, s.data(), icuLength(s.size()));
}

// Maps UTF-16 positions of the converted text back to UTF-8 offsets. Matches
// come in order, so the cursor mostly moves forward.
class OffsetMap {
 public:
  explicit OffsetMap(std::string_view s) : s_(s) {}
  size_t to8(size_t p16) {
    if (p16 < at16_) at8_ = at16_ = 0;
    while (at16_ < p16 && at8_ < s_.size()) at16_ += utf16Units(nextScalar(s_, at8_));
    return at8_;
  }

 private:
  std::string_view s_;
  size_t at8_ = 0, at16_ = 0;
};

Match matchAt(const icu::RegexMatcher& m, OffsetMap& map) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t groups = m.groupCount();
  std::vector<int32_t> positions;
  for (int32_t g = 0; g <= groups; ++g)
    if (int32_t b = m.start(g, status); b >= 0) {
      positions.push_back(b);
      positions.push_back(m.end(g, status));
    }
  std::vector<int32_t> sorted = positions;
  std::sort(sorted.begin(), sorted.end());
  std::vector<size_t> mapped(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) mapped[i] = map.to8(static_cast<size_t>(sorted[i]));
  auto to8 = [&](int32_t p) { return mapped[std::lower_bound(sorted.begin(), sorted.end(), p) - sorted.begin()]; };

  Match out;
  out.begin16 = static_cast<size_t>(m.start(status));
  out.end16 = static_cast<size_t>(m.end(status));
  for (int32_t g = 0; g <= groups; ++g) {
    Span span;
    if (int32_t b = m.start(g, status); b >= 0) span = Span{to8(b), to8(m.end(g, status))};
    out.groups.push_back(span);
  }
  return out;
}

}  // namespace

uint32_t Regex::workUnits(size_t codeUnits) {
  size_t units = kBaseUnits + codeUnits / kCodeUnitsPerUnit;
  return static_cast<uint32_t>(std::min<size_t>(units, std::numeric_limits<int32_t>::max()));
}

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Regex::Regex(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  impl_->pattern = compilePattern(pattern);
  if (!impl_->pattern) throw std::logic_error("invalid regular expression: " + std::string(pattern));
}

std::optional<Regex> Regex::compile(std::string_view pattern) {
  auto impl = std::make_unique<Impl>();
  impl->pattern = compilePattern(pattern);
  if (!impl->pattern) return std::nullopt;
  return Regex(std::move(impl));
}

// Also escapes what is special only inside sets or in comment mode, so the
// result is literal wherever it is pasted into a pattern.
std::string Regex::escaped(std::string_view literal) {
  static constexpr std::string_view meta = "\\^$.|?*+()[]{}/-#&~";
  std::string out;
  out.reserve(literal.size() + 8);
  for (char c : literal) {
    if (meta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

bool Regex::forEach(std::string_view text, const std::function<bool(const Match&)>& visit) const {
  std::u16string wide = toUTF16(text);
  icu::UnicodeString input = alias(wide);
  auto m = matcherFor(*impl_->pattern, input);
  OffsetMap map(text);
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status))
    if (!visit(matchAt(*m, map))) return true;
  if (stoppedEarly(status)) return false;
  if (U_FAILURE(status)) throw std::logic_error("regular expression search failed");
  return true;
}

bool Regex::search(std::string_view text) const { return first(text).has_value(); }

std::optional<Match> Regex::first(std::string_view text) const {
  std::optional<Match> found;
  forEach(text, [&](const Match& m) {
    found = m;
    return false;
  });
  return found;
}

std::vector<Match> Regex::findAll(std::string_view text, size_t max) const {
  std::vector<Match> out;
  if (max == 0) return out;
  forEach(text, [&](const Match& m) {
    out.push_back(m);
    return out.size() < max;
  });
  return out;
}

Replaced16 Regex::replaceAll16(std::u16string_view text, std::u16string_view replacement) const {
  icu::UnicodeString input = alias(text);
  icu::UnicodeString tmpl = alias(replacement);
  auto m = matcherFor(*impl_->pattern, input);
  icu::UnicodeString out;
  size_t lastEnd = 0, count = 0;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status)) {
    m->appendReplacement(out, tmpl, status);
    if (U_FAILURE(status)) throw std::logic_error("invalid replacement template");
    lastEnd = static_cast<size_t>(m->end(status));
    ++count;
  }
  Replaced16 result;
  if (stoppedEarly(status)) {
    result.complete = false;
    result.restFrom = lastEnd;
  } else if (U_FAILURE(status)) {
    throw std::logic_error("regular expression search failed");
  } else if (count == 0) {
    result.unchanged = true;
    return result;
  } else {
    m->appendTail(out);
    result.restFrom = text.size();
  }
  if (!out.isEmpty()) result.text.assign(out.getBuffer(), static_cast<size_t>(out.length()));
  return result;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  std::u16string wide = toUTF16(text);
  Replaced16 r = replaceAll16(wide, toUTF16(replacement));
  if (r.unchanged) return std::string(text);
  if (!r.complete) r.text.append(wide, r.restFrom);
  return toUTF8(r.text);
}

}  // namespace kelvo::text
