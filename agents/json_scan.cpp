/*
 * Walks JSON text with index-based skippers that return the position just past what they read, or
 * npos on a grammar error, which is passed straight up. members(), elements() and objects() run
 * such a walk over a whole text and collect views into it, so the caller's buffer must outlive
 * them. value() and its helpers then build real values from those slices, leaning on the scan
 * having accepted them. The pruned functions join both halves: they check that the whole text
 * would build, split it, and build just the wanted members.
 */
#include "agents/json_scan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "KelvoCore/text.h"
#include "KelvoCore/utf8.h"

namespace kelvo::json_scan {
namespace {

constexpr size_t npos = std::string_view::npos;
// What JSON counts as white space around a value.
constexpr std::string_view kJsonSpace = " \t\n\r";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The high bit of each of the eight bytes that is a quote, a backslash or
// below 0x20. A borrow can mark a byte above a marked one, never below, so
// the lowest mark is exact.
uint64_t specials(uint64_t w) {
  // XOR with the wanted character turns a match into a zero byte, and subtracting 1 then sets its
  // high bit: 0x22 ^ 0x22 = 0, 0 - 1 = 0xFF, masked to 0x80. `& ~v` drops bytes whose high bit was
  // set beforehand, so UTF-8 bytes from 0x80 up are not taken for control characters.
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zeros = [&](uint64_t v) { return (v - ones) & ~v & highs; };
  const uint64_t control = (w - 0x20 * ones) & ~w & highs;
  return control | zeros(w ^ (0x22 * ones)) | zeros(w ^ (0x5C * ones));
}

// `i` is just past the opening quote; returns just past the closing one.
// Ordinary bytes go by eight at a time, and from a word holding a special
// byte straight to it: a file's contents or a command's output is one long
// string, and most other strings are short.
size_t skipString(std::string_view s, size_t i, bool* escaped = nullptr) {
  while (i < s.size()) {
    uint64_t word = 0;
    while (i + 8 <= s.size()) {
      std::memcpy(&word, s.data() + i, 8);
      const uint64_t marks = specials(word);
      if (marks == 0) {
        i += 8;
        continue;
      }
      // In little-endian order the lowest mark is the earliest byte: a mark on byte 3 is bit 31,
      // and 31 / 8 = 3. Elsewhere `i` stays put and the code below steps over the ordinary bytes
      // one at a time.
      if constexpr (std::endian::native == std::endian::little) i += static_cast<size_t>(std::countr_zero(marks)) / 8;
      break;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return npos;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (escaped != nullptr) *escaped = true;
    if (i + 1 >= s.size()) return npos;
    const char e = s[i + 1];
    if (e == 'u') {
      if (i + 6 > s.size()) return npos;
      for (size_t k = i + 2; k < i + 6; ++k)
        if (hexDigit(s[k]) < 0) return npos;
      i += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i += 2;
    } else {
      return npos;
    }
  }
  return npos;
}

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

size_t skipNumber(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return npos;
  // A leading zero ends the integer part, so "012" stops after the 0 and the walker then fails on
  // the 1, where it wants a comma or a closing bracket.
  i = s[i] == '0' ? i + 1 : skipDigits(s, i);
  if (i < s.size() && s[i] == '.') {
    if (i + 1 >= s.size() || !isDigit(s[i + 1])) return npos;
    i = skipDigits(s, i + 1);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return npos;
    i = skipDigits(s, i);
  }
  return i;
}

size_t skipLiteral(std::string_view s, size_t i, std::string_view word) {
  // `i` must not lie beyond the end, or substr throws; skipValue has checked that. A tail as in
  // "nullx" is left for the walker to refuse.
  return s.substr(i, word.size()) == word ? i + word.size() : npos;
}

size_t skipValue(std::string_view s, size_t i, int depth);

// `i` is at '{'. Calls `member(key, escaped, value)` for each member.
template <class F>
size_t walkObject(std::string_view s, size_t i, int depth, F&& member) {
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return i + 1;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return npos;
    bool escaped = false;
    const size_t keyEnd = skipString(s, i + 1, &escaped);
    if (keyEnd == npos) return npos;
    // keyEnd is past the closing quote, hence the 2: in `{"ab":1}` the quote is at 1 and keyEnd is
    // 5, which gives length 5 - 1 - 2 = 2.
    const std::string_view key = s.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return npos;
    const size_t start = skipSpace(s, i + 1);
    const size_t end = skipValue(s, start, depth + 1);
    if (end == npos) return npos;
    // The callback runs before the rest of the object is checked, so whatever it gathers must be
    // thrown away if the walk later returns npos.
    member(key, escaped, s.substr(start, end - start));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == '}') return i + 1;
    if (i >= s.size() || s[i] != ',') return npos;
    i = skipSpace(s, i + 1);
  }
}

// `i` is at '['. Calls `element(value)` for each element.
template <class F>
size_t walkArray(std::string_view s, size_t i, int depth, F&& element) {
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == ']') return i + 1;
  for (;;) {
    // After a comma a `]` reaches skipNumber through skipValue and is refused, so `[1,]` is
    // invalid.
    const size_t end = skipValue(s, i, depth + 1);
    if (end == npos) return npos;
    element(s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ']') return i + 1;
    if (i >= s.size() || s[i] != ',') return npos;
    i = skipSpace(s, i + 1);
  }
}

// `i` is at the value's first character (no leading white space).
size_t skipValue(std::string_view s, size_t i, int depth) {
  // The outermost container is walked at depth 0 and its values at 1, so a value at depth 256
  // passes and one at 257 fails, scalars included. This bounds the recursion between skipValue and
  // the two walkers.
  if (i >= s.size() || depth > kMaxDepth) return npos;
  switch (s[i]) {
    case '"': return skipString(s, i + 1);
    case '{': return walkObject(s, i, depth, [](std::string_view, bool, std::string_view) {});
    case '[': return walkArray(s, i, depth, [](std::string_view) {});
    case 't': return skipLiteral(s, i, "true");
    case 'f': return skipLiteral(s, i, "false");
    case 'n': return skipLiteral(s, i, "null");
    default: return skipNumber(s, i);
  }
}

// Whether `text` is exactly one container starting with `open`, once white
// space is trimmed; `walk` reads it.
template <class Walk>
bool whole(std::string_view text, char open, Walk&& walk) {
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != open) return false;
  const size_t end = walk(i);
  return end != npos && skipSpace(text, end) == text.size();
}

// The escape of code unit `at` when it is "\uXXXX", or -1.
int escapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int unit = 0;
  // The digits are not checked here: hexDigit's -1 is simply added in, so a caller with unscanned
  // text has to test them itself.
  for (size_t i = at + 2; i < at + 6; ++i) unit = unit * 16 + hexDigit(s[i]);
  return unit;
}

// Every "\uD800"-"\uDFFF" escape that is not half of a pair becomes "\uFFFD".
std::string withoutLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    const int unit = escapedUnit(s, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = escapedUnit(s, i + 6);
      // A proper pair is copied whole, all 12 characters, so that its low half is not met alone in
      // the next round.
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Six characters replace six, so the length stays the same. After a high half without a
      // partner just that half is replaced, and what follows is judged on its own.
      out += "\\ufffd";
      i += 6;
      continue;
    }
    out.append(s.substr(i, 2));
    i += 2;
  }
  return out;
}

}  // namespace

bool Member::is(std::string_view name) const {
  if (!escapedKey) return key == name;
  auto decoded = string("\"" + std::string(key) + "\"");
  return decoded && *decoded == name;
}

std::optional<Members> members(std::string_view text) {
  Members out;
  out.reserve(16);
  const bool ok = whole(text, '{', [&](size_t i) {
    return walkObject(text, i, 0, [&](std::string_view key, bool escaped, std::string_view value) {
      out.push_back({key, value, escaped});
    });
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string_view>> elements(std::string_view text) {
  std::vector<std::string_view> out;
  const bool ok = whole(text, '[', [&](size_t i) {
    return walkArray(text, i, 0, [&](std::string_view value) { out.push_back(value); });
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<Members>> objects(std::string_view text) {
  std::vector<Members> out;
  const bool ok = whole(text, '[', [&](size_t i) {
    // This repeats walkArray's loop because walkArray would skip over each element first, and
    // splitting it into members would then scan it a second time.
    i = skipSpace(text, i + 1);
    if (i < text.size() && text[i] == ']') return i + 1;
    for (;;) {
      if (i >= text.size() || text[i] != '{') return npos;
      Members& fields = out.emplace_back();
      // Depth 1, as the array itself is at 0; this keeps the nesting limit the same as in
      // elements().
      const size_t end = walkObject(text, i, 1, [&](std::string_view key, bool escaped, std::string_view value) {
        fields.push_back({key, value, escaped});
      });
      if (end == npos) return npos;
      i = skipSpace(text, end);
      if (i < text.size() && text[i] == ']') return i + 1;
      if (i >= text.size() || text[i] != ',') return npos;
      i = skipSpace(text, i + 1);
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

std::string_view find(const Members& members, std::string_view name) {
  // Searching from the back finds the last of repeated names first. An empty result is
  // unambiguous, since a scanned value has at least one character.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->is(name)) return it->value;
  return {};
}

json::Value parse(std::string_view text) {
  json::Value value = json::Value::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  const std::string repaired = withoutLoneSurrogates(sanitizeUTF8(text));
  // The repair costs a copy, so it is tried only after a failed parse; if it changed nothing, a
  // second parse would fail the same way.
  if (repaired == text) return value;
  return json::Value::parse(repaired, nullptr, false);
}

// Decoded by hand: a JSON library would build its value a byte at a time,
// and an agent's message is mostly such a string. Ill-formed UTF-8 becomes
// U+FFFD first (escapes are ASCII, so the order does not matter), and a
// surrogate escape that is not half of a pair becomes U+FFFD, as parse()
// repairs them.
std::optional<std::string> string(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  const std::string_view inner = value.substr(1, value.size() - 2);
  const bool valid = isValidUTF8(inner);
  if (inner.find('\\') == std::string_view::npos && valid) return std::string(inner);
  if (value.back() != '"') return std::nullopt;
  const std::string repaired = valid ? std::string() : sanitizeUTF8(inner);
  const std::string_view in = valid ? inner : std::string_view(repaired);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c != '\\') {
      // Copies the run up to the next backslash in one go, once it is known to hold no bare quote
      // or control character.
      const size_t next = std::min(in.find('\\', i), in.size());
      for (size_t k = i; k < next; ++k)
        if (in[k] == '"' || static_cast<unsigned char>(in[k]) < 0x20) return std::nullopt;
      out.append(in.substr(i, next - i));
      i = next;
      continue;
    }
    if (i + 1 >= in.size()) return std::nullopt;
    const char e = in[i + 1];
    if (e != 'u') {
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      const size_t at = kFrom.find(e);
      if (at == std::string_view::npos) return std::nullopt;
      out += kTo[at];
      i += 2;
      continue;
    }
    const int unit = escapedUnit(in, i);
    if (unit < 0 || std::string_view(in.substr(i + 2, 4)).find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
      return std::nullopt;
    i += 6;
    char32_t scalar = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escapedUnit(in, i);
      if (low >= 0xDC00 && low <= 0xDFFF &&
          std::string_view(in.substr(i + 2, 4)).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
        scalar = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        i += 6;
      } else {
        // `i` has moved past the high half alone, so an escape after it is decoded in its own
        // round.
        scalar = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      scalar = 0xFFFD;
    }
    text::appendScalar(out, scalar);
  }
  return out;
}

std::optional<Number> number(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  const bool integral = text.find_first_of(".eE") == std::string_view::npos;
  Number n;
  if (integral) {
    // Tries the narrowest reading first. 9223372036854775808 is one too large for int64_t and is
    // taken as unsigned below; 18446744073709551616 fits neither and falls through to double.
    if (auto [end, ec] = std::from_chars(first, last, n.i); ec == std::errc() && end == last) return n;
    if (text.front() != '-')
      if (auto [end, ec] = std::from_chars(first, last, n.u); ec == std::errc() && end == last) {
        n.kind = Number::unsigned_;
        return n;
      }
  }
  n.kind = Number::floating;
  if (auto [end, ec] = std::from_chars(first, last, n.d); ec == std::errc() && end == last) return n;
  // Out of range one way or the other (rare): the library itself says
  // whether it is an underflow it takes or an overflow it refuses.
  const json::Value value = json::Value::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_number()) return std::nullopt;
  n.d = value.get<double>();
  return n;
}

bool builds(std::string_view value) {
  if (value.empty()) return false;
  // A flat pass is enough because nesting does not matter to a number's range. Strings are skipped
  // whole, so `{"a":"1e400"}` passes while `{"a":1e400}` does not.
  for (size_t i = 0; i < value.size();) {
    const char c = value[i];
    if (c == '"') {
      i = skipString(value, i + 1);
      if (i == npos) return false;
    } else if (c == '-' || isDigit(c)) {
      const size_t end = skipNumber(value, i);
      if (end == npos || !number(value.substr(i, end - i))) return false;
      i = end;
    } else {
      ++i;
    }
  }
  return true;
}

json::Value value(std::string_view text) {
  if (text.empty()) return json::Value(json::Value::value_t::discarded);
  switch (text.front()) {
    case '"': {
      auto s = string(text);
      return s ? json::Value(std::move(*s)) : json::Value(json::Value::value_t::discarded);
    }
    // The first letter decides and the rest is not looked at, so `text` must be a value the scan
    // has accepted.
    case 't': return true;
    case 'f': return false;
    case 'n': return nullptr;
    case '{': return text == "{}" ? json::Value::object() : parse(text);
    case '[': return text == "[]" ? json::Value::array() : parse(text);
    default: break;
  }
  const auto n = number(text);
  if (!n) return json::Value(json::Value::value_t::discarded);
  // The library keeps a non-negative integer as unsigned.
  if (n->kind == Number::unsigned_ || (n->kind == Number::integer && text.front() != '-'))
    return n->kind == Number::unsigned_ ? n->u : static_cast<uint64_t>(n->i);
  // Just integers written with a minus sign get here: -5 stays signed, while 5 was built as
  // unsigned above.
  if (n->kind == Number::integer) return n->i;
  return n->d;
}

namespace {

std::string keyText(const Member& m) {
  if (!m.escapedKey && isValidUTF8(m.key)) return std::string(m.key);
  // string() also repairs ill-formed UTF-8 in the key; a key it cannot decode becomes the empty
  // name.
  return string("\"" + std::string(m.key) + "\"").value_or(std::string());
}

// `text` builds and is an object.
json::Value prunedObject(std::string_view text, std::initializer_list<std::string_view> keys) {
  json::Value out = json::Value::object();
  const auto fields = members(text);
  if (!fields) return json::Value(json::Value::value_t::discarded);
  for (std::string_view key : keys) {
    const std::string_view found = find(*fields, key);
    // A missing key is left out, whereas a key whose value is `null` is kept as null.
    if (!found.empty()) out[std::string(key)] = value(found);
  }
  return out;
}

}  // namespace

json::Value pruned(std::string_view text, std::initializer_list<std::string_view> keys) {
  text = text::trimmedOf(text, kJsonSpace);
  // Checked over the whole text before pruning: an out-of-range number in a member nobody asked
  // for must still discard everything, as a full parse would.
  if (!builds(text)) return json::Value(json::Value::value_t::discarded);
  return text.front() == '{' ? prunedObject(text, keys) : value(text);
}

json::Value prunedEntries(std::string_view text, std::initializer_list<std::string_view> keys) {
  text = text::trimmedOf(text, kJsonSpace);
  if (!builds(text)) return json::Value(json::Value::value_t::discarded);
  if (text.front() != '{') return value(text);
  const auto entries = members(text);
  if (!entries) return json::Value(json::Value::value_t::discarded);
  json::Value out = json::Value::object();
  // Assigning through out[...] lets a later entry of the same name replace the earlier value.
  // Entries that are not objects are built in full.
  for (const Member& entry : *entries)
    out[keyText(entry)] = entry.value.front() == '{' ? prunedObject(entry.value, keys) : value(entry.value);
  return out;
}

json::Value partial(const Members& members, std::initializer_list<std::string_view> keys) {
  json::Value out = json::Value::object();
  for (std::string_view key : keys) {
    std::string_view text = find(members, key);
    if (text.empty()) continue;
    json::Value built = value(text);
    // Unlike in pruned(), one value that does not build costs only its own key; the others are
    // still returned.
    if (!built.is_discarded()) out[std::string(key)] = std::move(built);
  }
  return out;
}

}  // namespace kelvo::json_scan
