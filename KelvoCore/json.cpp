#include "KelvoCore/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

void dumpString(std::string& out, const std::string& s) {
  // Ill-formed text is rare (it is cleaned where it enters): nlohmann's own
  // writer replaces it, sequence by sequence, exactly as it always has.
  if (!isValidUTF8(s)) {
    out += Value(s).dump(-1, ' ', false, Value::error_handler_t::replace);
    return;
  }
  out += '"';
  // Runs between escapes are copied whole: a long answer costs a scan and
  // a few large copies, not a call per byte.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time past those that need nothing.
    while (i + 8 <= s.size() && !needsEscape(s.data() + i)) i += 8;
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
