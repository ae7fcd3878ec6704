// The scanner the stream parsers check every output line with, against
// nlohmann's parser: a text that parser accepts must scan (below the depth
// limit), and what scans must build, member by member, the values a parse
// of the whole text holds; every string value must read as the text the
// parse builds.
#include <nlohmann/json.hpp>

#include "agents/json_scan.h"
#include "agents/output_parsing.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

namespace {

int depthOf(const json::Value& v) {
  int deepest = 0;
  if (v.is_structured())
    for (const auto& child : v) deepest = std::max(deepest, depthOf(child));
  return v.is_structured() ? deepest + 1 : 0;
}

// `keys` of an object, in that order; any other value as it is.
json::Value projected(const json::Value& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return v;
  json::Value out = json::Value::object();
  for (std::string_view key : keys)
    if (v.contains(key)) out[std::string(key)] = v.at(std::string(key));
  return out;
}

// The readers that take a member where it lies instead of building it.
void checkReaders(const json_scan::Members& members, std::string_view text) {
  const std::initializer_list<std::string_view> keys = {"type", "input_tokens", "outputTokens"};
  if (const json::Value whole = json_scan::parse(text); !whole.is_discarded()) {
    fuzz::require(json_scan::pruned(text, keys) == projected(whole, keys), "a pruned object keeps the keys read");
    json::Value entries = json::Value::object();
    for (const auto& [name, entry] : whole.items()) entries[name] = projected(entry, keys);
    fuzz::require(json_scan::prunedEntries(text, keys) == entries, "pruned entries keep their names and order");
  } else {
    fuzz::require(json_scan::pruned(text, keys).is_discarded(), "what does not build is not pruned");
  }
  fuzz::require(json_scan::builds(text) == !json_scan::parse(text).is_discarded(), "a text builds as parse says");
  for (const auto& m : members) {
    const json::Value value = json_scan::parse(m.value);
    fuzz::require(json_scan::builds(m.value) == !value.is_discarded(), "a member builds as parse says");
    if (value.is_discarded()) continue;
    fuzz::require(json_scan::value(m.value) == value, "a member's value is what parse builds");
    fuzz::require(J::toInt(m.value) == J::toInt(&value), "a count reads as its built value");
    fuzz::require(J::toDouble(m.value) == J::toDouble(&value), "a number reads as its built value");
  }
}

void checkMembers(const json_scan::Members& members, std::string_view text) {
  // The scan takes any number the grammar allows; nlohmann refuses one
  // beyond a double's range ("1e400"), and so the whole text.
  const json::Value whole = json_scan::parse(text);
  if (whole.is_discarded()) return;
  fuzz::require(whole.is_object(), "a scanned object builds");
  for (const auto& m : members) {
    const json::Value value = json_scan::parse(m.value);
    fuzz::require(!value.is_discarded(), "a member of a built object builds");
    if (m.value.front() == '"') {
      const auto read = json_scan::string(m.value);
      fuzz::require(read.has_value(), "a string value reads");
      fuzz::require(value.is_string() && *read == value.get<std::string>(), "a string reads as the parse builds it");
    }
    if (m.escapedKey) continue;
    const std::string key(m.key);
    if (!whole.contains(key)) continue;  // a key that the repair changed
    if (json_scan::find(members, m.key) == m.value)
      fuzz::require(whole[key] == value, "a member builds what the whole parse holds");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  const auto members = json_scan::members(text);
  const auto elements = json_scan::elements(text);
  const json::Value strict = json::Value::parse(text, nullptr, false);
  // nlohmann's lexer takes a NUL byte for the end of the input, so it
  // accepts "{}\0junk"; the scanner rightly does not.
  const bool nul = text.find('\0') != std::string_view::npos;
  if (!nul && !strict.is_discarded() && depthOf(strict) < json_scan::kMaxDepth) {
    if (strict.is_object()) fuzz::require(members.has_value(), "a valid object scans");
    if (strict.is_array()) fuzz::require(elements.has_value(), "a valid array scans");
  }
  if (members) checkMembers(*members, text);
  if (members) checkReaders(*members, text);
  if (elements) {
    const json::Value whole = json_scan::parse(text);
    if (!whole.is_discarded()) {
      fuzz::require(whole.is_array(), "a scanned array builds");
      for (auto e : *elements) fuzz::require(!json_scan::parse(e).is_discarded(), "an element of a built array builds");
    }
  }
  (void)json_scan::string(text);
  return 0;
}
