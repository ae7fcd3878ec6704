#pragma once
// The JSON value type without the JSON library: enough for a record header to
// declare its own `kelvoEncode` / `kelvoDecode`, whose bodies live in one .cpp
// (json.h) so the field walk of a large record is compiled once.
#include <nlohmann/json_fwd.hpp>

namespace kelvo::json {
using Value = nlohmann::ordered_json;
}  // namespace kelvo::json
