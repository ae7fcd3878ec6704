#pragma once
// The text toolkit every checker of outside text uses, on ICU.
//
// Our records hold UTF-8 std::string; ICU works in UTF-16, so conversion
// happens here and nowhere else. Inputs are expected to be well-formed UTF-8
// (outside bytes pass sanitizeUTF8 first); an ill-formed byte still reads as
// U+FFFD instead of failing.
//
// Counts and cuts are in user-perceived characters (grapheme clusters) unless
// a function says scalars or UTF-16 code units. Agent text can be megabytes:
// pure-ASCII input takes fast paths, and ICU objects that are costly to make
// (break iterators, compiled patterns) are made once.
//
// Regular expressions use ICU syntax and semantics (look-around, Unicode \b,
// \w and \s, inline flags). Every search runs under a work limit that grows
// with the length of the text, so one hostile line cannot hold a thread for
// long; what a stopped search means is up to the caller (see Regex).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::text {

// ---- encodings ---------------------------------------------------------------

std::u16string toUTF16(std::string_view utf8);
std::string toUTF8(std::u16string_view utf16);

// The scalar at s[i], moving i past it; an ill-formed byte reads as U+FFFD.
char32_t nextScalar(std::string_view s, size_t& i);
void appendScalar(std::string& out, char32_t c);
bool isASCII(std::string_view s);

// The longest tail of s (up to `at`) that takes at most n UTF-16 code units.
std::string_view lastUTF16Units(std::string_view s, size_t at, size_t n);

// ---- characters (grapheme clusters) -----------------------------------------

// Counting stops at `stopAt`, so "has at least n characters" costs O(n).
size_t characterCount(std::string_view s, size_t stopAt = SIZE_MAX);
// The first n characters of s.
std::string_view prefixCharacters(std::string_view s, size_t n);
// Calls f with each character in order; f returns false to stop.
void forEachCharacter(std::string_view s, const std::function<bool(std::string_view)>& f);

// ---- case --------------------------------------------------------------------

// Unicode default case mappings, the same on every machine.
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
// The first character upper-cased, the rest unchanged.
std::string upperFirst(std::string_view s);
// Case-insensitive comparisons by full case folding, with the Turkic dotted
// and dotless i when the user's locale is Turkish or Azerbaijani.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);

// ---- character classes (on scalars) -----------------------------------------

bool isLetter(char32_t c);      // Unicode Alphabetic, any script
bool isNumber(char32_t c);      // any Unicode numeric type: 7, ⅚, ๒
bool isWhiteSpace(char32_t c);  // tab and the space separators (Zs)
bool isLineBreak(char32_t c);   // LF, VT, FF, CR, NEL, U+2028, U+2029
bool isWhiteSpaceOrLineBreak(char32_t c);  // the above and every separator (Z*)

// ---- trimming and lines ------------------------------------------------------

std::string_view trimmed(std::string_view s);            // white space and line breaks
std::string_view trimmedWhiteSpace(std::string_view s);  // white space only, lines kept
// Trims any of the given ASCII characters (such as " \t" or "`\"' ").
std::string_view trimmedOf(std::string_view s, std::string_view asciiSet);

// Splits at every line break (CR LF counts once); empty lines are dropped.
std::vector<std::string_view> lines(std::string_view s);
// Splits at every `separator` (a PATH's colons, say); empty pieces are
// dropped.
std::vector<std::string_view> pieces(std::string_view s, char separator);

// ---- regular expressions -----------------------------------------------------

struct Span {
  static constexpr size_t none = SIZE_MAX;
  size_t begin = none;  // UTF-8 byte offsets into the searched text
  size_t end = none;
  bool found() const { return begin != none; }
  std::string_view in(std::string_view text) const {
    return found() ? text.substr(begin, end - begin) : std::string_view();
  }
  friend bool operator==(const Span&, const Span&) = default;
};

struct Match {
  std::vector<Span> groups;  // [0] is the whole match; a group that took no part is not found()
  size_t begin16 = 0;        // the whole match in UTF-16 code units
  size_t end16 = 0;
  Span whole() const { return groups.front(); }
  std::string_view str(std::string_view text, size_t group = 0) const { return groups.at(group).in(text); }
};

// The result of a replacement in UTF-16. With no match at all `unchanged` is
// set and `text` left empty (megabyte inputs are not copied for nothing).
// When the work limit stopped the search, `text` ends with the last
// replacement made and `restFrom` is where the unsearched rest of the input
// begins; the caller decides what to keep.
struct Replaced16 {
  std::u16string text;
  bool unchanged = false;
  bool complete = true;
  size_t restFrom = 0;
};

// A compiled pattern, immutable and safe to share between threads; every
// operation makes its own matcher.
//
// Work limit: ICU counts saved backtracking states in units of 10,000 (about
// 0.3 ms each here); one operation on n UTF-16 units may use `workUnits(n)`,
// 100 + n/500, so a 5 MB line gets about 10,500 units, a few seconds at
// most. Ordinary megabyte text uses under a quarter of that (see
// bench/untrusted_text_bench.cpp); runaway backtracking uses it up. The count
// is of engine steps, not of time, so a stop is the same on every run.
//
// A stopped search (work, or ICU's backtracking memory on a long run) reads
// as "no more matches": search() and findAll() return what was found before,
// replaceAll() keeps the rest unchanged. Callers that must not fail open use
// forEach() or replaceAll16(), which report the stop.
class Regex {
 public:
  static constexpr uint32_t kBaseUnits = 100;
  static constexpr uint32_t kCodeUnitsPerUnit = 500;
  static uint32_t workUnits(size_t codeUnits);

  // Flags go inline: "(?i)" for case-insensitive matching.
  // An invalid pattern here is a programming error: std::logic_error.
  explicit Regex(std::string_view pattern);
  // For patterns built at run time: none when the pattern does not compile.
  static std::optional<Regex> compile(std::string_view pattern);
  // The literal text as a pattern (every metacharacter escaped).
  static std::string escaped(std::string_view literal);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  bool search(std::string_view text) const;
  std::optional<Match> first(std::string_view text) const;
  std::vector<Match> findAll(std::string_view text, size_t max = SIZE_MAX) const;
  // Visits matches in order until visit returns false. Returns false when the
  // work limit stopped the search before the end of the text.
  bool forEach(std::string_view text, const std::function<bool(const Match&)>& visit) const;
  // `replacement` is an ICU template: "$1" inserts group 1, "\$" a dollar.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;
  Replaced16 replaceAll16(std::u16string_view text, std::u16string_view replacement) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::text
