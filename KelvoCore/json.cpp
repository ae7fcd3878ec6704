#include "KelvoCore/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "KelvoCore/utf8.h"

namespace kelvo::json {

namespace {

// What each byte becomes inside a JSON string: 0 copies it as it is, 'u' a
// \u00XX escape, any other letter a two-character escape. The same choices
// as nlohmann's serializer, so a line is written byte for byte as before.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Whether any of eight bytes is a control character, '"' or '\\' (the
// usual test for a zero byte in a word: exact for "any", not for "which").
bool needsEscape(const char* p) {
  constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const auto zeroIn = [](uint64_t x) { return (x - ones) & ~x & highs; };
  const uint64_t below20 = (w - ones * 0x20) & ~w & highs;
  return (below20 | zeroIn(w ^ (ones * '"')) | zeroIn(w ^ (ones * '\\'))) != 0;
}

// How many bytes from `p` on, up to `n`, need nothing: sixteen at a time
// where the processor has SSE2 (every x86-64 does), eight elsewhere.
size_t plainRun(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i highestControl = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A control byte (at most 0x1F as unsigned), '"' or '\\'.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, highestControl), x);
    const __m128i special = _mm_or_si128(_mm_or_si128(control, _mm_cmpeq_epi8(x, quote)), _mm_cmpeq_epi8(x, backslash));
    if (const int mask = _mm_movemask_epi8(special))
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i + 8 <= n && !needsEscape(p + i)) i += 8;
  return i;
}

void dumpString(std::string& out, std::string_view s) {
  // Ill-formed text is rare (it is cleaned where it enters): nlohmann's own
  // writer replaces it, sequence by sequence, exactly as it always has.
  if (!isValidUTF8(s)) {
    out += Value(std::string(s)).dump(-1, ' ', false, Value::error_handler_t::replace);
    return;
  }
  // Room for a long text, a few escapes and what follows it, so the line
  // is not grown again (a copy of everything so far) right after it.
  if (s.size() > 4096 && out.capacity() - out.size() < s.size() + 2)
    out.reserve(out.size() + s.size() + s.size() / 8 + 256);
  out += '"';
  // Runs between escapes are copied whole: a long answer costs a scan and
  // a few large copies, not a call per byte.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Past the bytes that need nothing, many at a time.
    i += plainRun(s.data() + i, s.size() - i);
    if (i == s.size()) break;
    const char e = kEscapes[static_cast<unsigned char>(s[i])];
    if (e == 0) continue;
    out.append(s, run, i - run);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(s[i]);
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    } else {
      out += '\\';
      out += e;
    }
    run = i + 1;
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

template <class N>
void dumpInteger(std::string& out, N n) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, end);
}

void dumpTo(std::string& out, const Value& v) {
  using Type = Value::value_t;
  switch (v.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
        if (!first) out += ',';
        first = false;
        dumpString(out, key);
        out += ':';
        dumpTo(out, member);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const Value& element : v.get_ref<const Value::array_t&>()) {
        if (!first) out += ',';
        first = false;
        dumpTo(out, element);
      }
      out += ']';
      return;
    }
    case Type::string: dumpString(out, v.get_ref<const std::string&>()); return;
    case Type::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Type::null: out += "null"; return;
    case Type::number_integer: dumpInteger(out, v.get<int64_t>()); return;
    case Type::number_unsigned: dumpInteger(out, v.get<uint64_t>()); return;
    case Type::number_float: {
      // nlohmann's shortest digits ("1.0", "1e+20"), which the journal's
      // readers and the app have always been given.
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      char buffer[64];
      out.append(buffer, nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, d));
      return;
    }
    default: out += v.dump(-1, ' ', false, Value::error_handler_t::replace); return;
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) { dumpString(out, s); }
void appendValue(std::string& out, const Value& v) { dumpTo(out, v); }
void appendNumber(std::string& out, double d) { dumpTo(out, Value(d)); }
void appendNumber(std::string& out, int64_t n) { dumpInteger(out, n); }
void appendNumber(std::string& out, uint64_t n) { dumpInteger(out, n); }

void fail(std::string_view what) { throw DecodeError(std::string(what)); }

void failType(std::string_view expected, std::string_view found) {
  throw DecodeError("expected " + std::string(expected) + ", found " + std::string(found));
}

void failType(std::string_view expected, const Value& got) { failType(expected, std::string_view(got.type_name())); }

std::string dump(const Value& v) {
  // Slashes are left as they are and control characters (line feeds
  // included) escaped, so the result is always a single line.
  std::string out;
  dumpTo(out, v);
  return out;
}

Value parse(std::string_view text) {
  // nlohmann ends the text at a NUL byte, which would read "{…}\0{…}" as
  // its first value alone; no JSON text holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) throw DecodeError("a NUL byte in the text");
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    throw DecodeError(e.what());
  }
}

}  // namespace kelvo::json
