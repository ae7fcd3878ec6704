#pragma once
// Reads the shape of a JSON text without building its values, so a stream
// parser can check a whole line once and then build only the members it
// reads. Claude Code's lines are mostly what a parser skips (the init line's
// tool and command lists, a result's statistics, the contents of files the
// agent read); building all of it would cost several times the scan.
//
// The scan checks the JSON grammar (RFC 8259) except the UTF-8 of strings
// and the pairing of surrogate escapes; `parse` repairs those (U+FFFD) when
// it builds a value, since Node writes a string cut inside a surrogate pair
// as a lone "\udXXX". Nesting deeper than kMaxDepth counts as invalid, so
// hostile output cannot exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/json_value.h"

namespace kelvo::json_scan {

inline constexpr int kMaxDepth = 256;

struct Member {
  std::string_view key;    // as written, without the quotes
  std::string_view value;  // the value's text
  bool escapedKey = false;  // the key holds escapes; compared decoded
  bool is(std::string_view name) const;
};
using Members = std::vector<Member>;

// The members of the object that `text` spells (white space around it
// allowed), in order; none when `text` is not exactly one valid object.
std::optional<Members> members(std::string_view text);
// The elements of the array that `text` spells; none when it is not one.
std::optional<std::vector<std::string_view>> elements(std::string_view text);

// The members of each element of the array that `text` spells, in one
// pass; none when it is not an array of objects only.
std::optional<std::vector<Members>> objects(std::string_view text);

// The value of the last member named `name` (JSON readers keep the last of
// repeated keys); empty when there is none.
std::string_view find(const Members& members, std::string_view name);

// The value a valid value text builds, repaired as above; discarded when it
// still does not parse.
json::Value parse(std::string_view text);
// The members of `keys` that parse, built into one object; the rest of the
// line is never built.
json::Value partial(const Members& members, std::initializer_list<std::string_view> keys);
// The text of a string value; none for any other value.
std::optional<std::string> string(std::string_view value);

// Whether parse() builds the value a valid scanned text spells: it does
// unless a number in it is beyond a double's range ("1e400"), which the JSON
// library refuses, and with it the whole value. Empty text builds nothing.
bool builds(std::string_view value);
// The number a valid number text holds as the JSON library reads it: an
// integer that fits 64 bits as itself, one that fits 64 unsigned bits as
// such, any other as the nearest double; none beyond a double's range.
struct Number {
  enum Kind { integer, unsigned_, floating } kind = integer;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};
std::optional<Number> number(std::string_view text);

// The value a valid value text spells, as parse() builds it; strings,
// numbers and literals are built without the JSON library.
json::Value value(std::string_view text);
// What parse() builds of `text`, but of an object only the members `keys`
// (each the last of its name): for a reader that looks up a few members of
// a large object. Discarded where parse() would discard the whole text.
json::Value pruned(std::string_view text, std::initializer_list<std::string_view> keys);
// Likewise for an object of objects ({"name": {...}, ...}): every entry in
// order under its decoded name (a repeated name keeps its first place and
// its last value, as a JSON reader keeps it), each object entry pruned.
json::Value prunedEntries(std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace kelvo::json_scan
