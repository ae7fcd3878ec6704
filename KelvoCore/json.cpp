#include "KelvoCore/json.h"

namespace kelvo::json {

void fail(std::string_view what) { throw DecodeError(std::string(what)); }

void failType(std::string_view expected, std::string_view found) {
  throw DecodeError("expected " + std::string(expected) + ", found " + std::string(found));
}

void failType(std::string_view expected, const Value& got) { failType(expected, std::string_view(got.type_name())); }

std::string dump(const Value& v) {
  // nlohmann never escapes "/" and escapes control characters (line feeds
  // included), so the result is always a single line.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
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
