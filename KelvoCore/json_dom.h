#pragma once
// The coding rules of json.h over simdjson's parsed tree, for the one reader
// that must be fast: the journal's replay at start. simdjson parses with the
// machine's widest vector instructions, chosen at run time inside the
// library; its On-Demand front end would be compiled here for the build's
// baseline processor only, so the tree (DOM) is what is read.
//
// This reader never has the last word on a refusal: anything it cannot read
// exactly as nlohmann would (a key given twice, a number outside double's
// range, "-0" in a double, a depth beyond simdjson's limit), and every value
// the rules refuse, is handed back as "not decided" and read again by the
// nlohmann path, whose verdict and message stand. What it does accept it
// reads to the same value, which fuzz/envelope_differential_fuzz.cpp checks.
//
// Heavy (it includes simdjson): include it only where a decode is
// instantiated, which for the engine is envelope_decoder.cpp alone.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "KelvoCore/json.h"

namespace kelvo::json {

// Thrown where simdjson's tree cannot say what nlohmann's would.
struct Undecided {};

class DomReader {
 public:
  explicit DomReader(simdjson::dom::element e) : e_(e) {}

  // A table, not a switch: the types met in a row vary, so a jump on them
  // is mispredicted about as often as it is taken.
  [[gnu::always_inline]] Kind kind() const { return kKinds[static_cast<unsigned char>(e_.type()) & 0x7F]; }
  std::string_view typeName() const {
    switch (kind()) {
      case Kind::null: return "null";
      case Kind::boolean: return "boolean";
      case Kind::number: return "number";
      case Kind::string: return "string";
      case Kind::array: return "array";
      case Kind::object: return "object";
      case Kind::other: break;
    }
    return "value";
  }
  bool boolean() const { return e_.get_bool().value_unsafe(); }
  std::string_view text() const { return e_.get_string().value_unsafe(); }
  double number() const {
    switch (e_.type()) {
      case simdjson::dom::element_type::INT64: return static_cast<double>(e_.get_int64().value_unsafe());
      case simdjson::dom::element_type::UINT64: return static_cast<double>(e_.get_uint64().value_unsafe());
      default: break;
    }
    const double d = e_.get_double().value_unsafe();
    // nlohmann reads "-0" as the integer 0 and "-0.0" as negative zero; the
    // tree no longer tells the two apart.
    if (d == 0 && std::signbit(d)) throw Undecided{};
    return d;
  }
  Integer integer() const {
    switch (e_.type()) {
      case simdjson::dom::element_type::INT64: {
        const int64_t s = e_.get_int64().value_unsafe();
        if (s >= 0) return {Integer::Form::nonNegative, static_cast<uint64_t>(s), 0};
        return {Integer::Form::negative, 0, s};
      }
      case simdjson::dom::element_type::UINT64:
        return {Integer::Form::nonNegative, e_.get_uint64().value_unsafe(), 0};
      case simdjson::dom::element_type::DOUBLE:
        if (e_.get_double().value_unsafe() == 0) throw Undecided{};  // "-0"
        break;
      default: break;
    }
    return {};
  }
  size_t size() const {
    // The tree counts elements in 24 bits and saturates.
    const simdjson::dom::array array = e_.get_array().value_unsafe();
    const size_t n = array.size();
    if (n >= 0xFFFFFF) throw Undecided{};
    return n;
  }
  template <class F>
  void forEachMember(F&& f) const {
    const simdjson::dom::object object = e_.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair member : object) f(member.key, DomReader(member.value));
  }
  template <class F>
  void forEachElement(F&& f) const {
    const simdjson::dom::array array = e_.get_array().value_unsafe();
    for (simdjson::dom::element element : array) f(DomReader(element));
  }
  [[noreturn]] static void duplicateKey() { throw Undecided{}; }

 private:
  static constexpr std::array<Kind, 128> kKinds = [] {
    using T = simdjson::dom::element_type;
    std::array<Kind, 128> kinds{};
    kinds.fill(Kind::other);
    kinds[static_cast<unsigned char>(T::NULL_VALUE)] = Kind::null;
    kinds[static_cast<unsigned char>(T::BOOL)] = Kind::boolean;
    for (T number : {T::INT64, T::UINT64, T::DOUBLE}) kinds[static_cast<unsigned char>(number)] = Kind::number;
    kinds[static_cast<unsigned char>(T::STRING)] = Kind::string;
    kinds[static_cast<unsigned char>(T::ARRAY)] = Kind::array;
    kinds[static_cast<unsigned char>(T::OBJECT)] = Kind::object;
    return kinds;
  }();

  simdjson::dom::element e_;
};

enum class DomVerdict { read, refused, undecided };

// Whether an object anywhere in `e` names a key twice. nlohmann keeps the
// last of them, so a refusal of an earlier one says nothing of its verdict.
inline bool hasRepeatedKey(simdjson::dom::element e) {
  if (e.is_array()) {
    const simdjson::dom::array array = e.get_array().value_unsafe();
    for (simdjson::dom::element element : array)
      if (hasRepeatedKey(element)) return true;
    return false;
  }
  if (!e.is_object()) return false;
  std::vector<std::string_view> keys;
  const simdjson::dom::object object = e.get_object().value_unsafe();
  for (simdjson::dom::key_value_pair member : object) {
    keys.push_back(member.key);
    if (hasRepeatedKey(member.value)) return true;
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// Reads one JSON text through simdjson into `out`. `refused`: the rules
// refuse the value (nlohmann refuses it too: no key of the text is given
// twice, so both read the same members); `undecided`: ask nlohmann.
// A NUL byte anywhere makes the text unreadable, as json::parse has it;
// simdjson fails on one wherever it stands (raw in a string, between tokens,
// after the value), so such a line goes to nlohmann without a scan of its
// own here.
// `padded`: simdjson::SIMDJSON_PADDING readable bytes follow the text, so
// simdjson reads it where it lies; otherwise it reads a padded copy.
// `out` must be fresh (as made by its default constructor): a record is read
// in place, so after any verdict but `read` it holds part of the text.
template <class T>
DomVerdict decodeDom(simdjson::dom::parser& parser, std::string_view text, T& out, bool padded = false) {
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), /*realloc_if_needed=*/!padded).get(root)) return DomVerdict::undecided;
  try {
    // A record's hook would read a second fresh value and move it over.
    if constexpr (Record<T>)
      readFieldsOf(DomReader(root), out);
    else
      readValue(DomReader(root), out);
    return DomVerdict::read;
  } catch (const DecodeError&) {
    // Rare (a damaged line), so the tree is walked once more only here.
    return hasRepeatedKey(root) ? DomVerdict::undecided : DomVerdict::refused;
  } catch (const Undecided&) {
    return DomVerdict::undecided;
  }
}

}  // namespace kelvo::json
