#pragma once
// KelvoJSON: the one set of coding rules for the journal, the socket and the
// data files. Records only list their fields (see fields.h); every rule lives
// here:
//  - keys in declared order, optional members omitted when empty, null never
//    written; on reading a missing or null key fails a required member and
//    means "absent" for an optional one; unknown keys are ignored;
//  - reads are strict: a wrong JSON type, a fraction or an out-of-range value
//    for an integer, or an unknown raw value fails the whole outer value;
//  - tagged unions (std::variant) are {"caseName": {payload}}, an unlabelled
//    payload under "_0", "_1"; exactly one key must name a case;
//  - maps keyed by a typed identifier (or a raw-valued enum) are flat
//    [key, value, ...] arrays, maps keyed by text are objects;
//  - times are double seconds since 1970; non-finite numbers are refused;
//  - output is one line with unescaped slashes; invalid UTF-8 in text is
//    replaced by U+FFFD rather than failing the write.
// A type with its own rules provides ADL `kelvoEncode(json::Value&, const T&)`
// and `kelvoDecode(const json::Value&, T&)`; large records declare those in
// their header and define them in one .cpp so the walk is compiled once.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "KelvoCore/fields.h"
#include "KelvoCore/typed_id.h"

namespace kelvo::json {

using Value = nlohmann::ordered_json;

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kInvalidCaseCount = "Invalid number of keys found, expected one.";

// ---- type classification -------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
concept CustomCoded = requires(Value& v, const Value& cv, const T& t, T& out) {
  kelvoEncode(v, t);
  kelvoDecode(cv, out);
};
template <class T>
concept Record = requires { T::fields(); };
template <class E>
concept TextEnum = std::is_enum_v<E> && requires(E e) { enumNames(e); };
template <class E>
concept IntEnum = std::is_enum_v<E> && requires(E e) { enumInts(e); };
template <class V>
concept TaggedUnion = IsVariant<V>::value && requires { caseNames(Tag<V>{}); };

// ---- raw values of enums (also used for display and argv) -----------------

template <TextEnum E>
std::string_view rawName(E e) {
  for (const auto& row : enumNames(e))
    if (row.value == e) return row.name;
  return {};
}

template <TextEnum E>
std::optional<E> fromRawName(std::string_view s) {
  for (const auto& row : enumNames(E{}))
    if (row.name == s) return row.value;
  return std::nullopt;
}

// ---- writing ---------------------------------------------------------------

template <class T>
void write(Value& out, const T& v);

// Calls f(key, value) for each declared field of `s` in order; an optional
// one only when it holds a value, and with that value.
template <class S, class F>
void forEachWrittenField(const S& s, F&& f) {
  std::apply(
      [&](const auto&... fields) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          const auto& m = s.*(field.member);
          if constexpr (IsOptional<std::decay_t<decltype(m)>>::value) {
            if (m) f(field.key, *m);
          } else {
            f(field.key, m);
          }
        };
        (one(fields), ...);
      },
      S::fields());
}

template <class S>
void writeFields(Value& out, const S& s) {
  out = Value::object();
  forEachWrittenField(s, [&](std::string_view key, const auto& value) { write(out[std::string(key)], value); });
}

template <class T>
void write(Value& out, const T& v) {
  if constexpr (CustomCoded<T>) {
    kelvoEncode(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = v;
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      out = static_cast<int64_t>(v);
    else
      out = static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) throw EncodeError("A number that is not finite cannot be written.");
    out = static_cast<double>(v);
  } else if constexpr (IsTypedID<T>::value) {
    out = v.rawValue;
  } else if constexpr (TextEnum<T>) {
    out = std::string(rawName(v));
  } else if constexpr (IntEnum<T>) {
    out = static_cast<int64_t>(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      write(out, *v);
    else
      out = nullptr;
  } else if constexpr (IsVector<T>::value) {
    out = Value::array();
    auto& arr = out.get_ref<Value::array_t&>();
    arr.reserve(v.size());
    for (const auto& e : v) write(arr.emplace_back(), e);
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    if constexpr (std::is_same_v<K, std::string>) {
      out = Value::object();
      for (const auto& [k, e] : v) write(out[k], e);
    } else {
      out = Value::array();
      auto& arr = out.get_ref<Value::array_t&>();
      arr.reserve(v.size() * 2);
      for (const auto& [k, e] : v) {
        write(arr.emplace_back(), k);
        write(arr.emplace_back(), e);
      }
    }
  } else if constexpr (TaggedUnion<T>) {
    static constexpr auto names = caseNames(Tag<T>{});
    static_assert(names.size() == std::variant_size_v<T>, "one case name per alternative");
    out = Value::object();
    std::visit([&](const auto& c) { writeFields(out[std::string(names[v.index()])], c); }, v);
  } else if constexpr (Record<T>) {
    writeFields(out, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON coding");
  }
}

// ---- reading ---------------------------------------------------------------
//
// The reading rules are written once, over a reader: a cheap view of one
// parsed value. `TreeReader` reads nlohmann's tree (every `read`, `decode`
// and `fromValue` below); the journal's replay reads simdjson's tree through
// its own reader (json_dom.h). A reader offers:
//   kind(), typeName()           the JSON type, and its name for messages;
//   boolean(), text(), number()  the scalar, once kind() has said which;
//   integer()                    the value when the number is whole;
//   size()                       an array's element count;
//   forEachMember(f)             f(key, reader) per member, in text order;
//   forEachElement(f)            f(reader) per element;
//   duplicateKey()               called for a key met twice in one object
//                                (nlohmann keeps only the last; a reader
//                                that sees both must not pick one itself).
// A type with a `kelvoDecode` hook is read through that hook on nlohmann's
// tree, so its walk is compiled once; a hook only reads the record's own
// declaration into a fresh value, which other readers do directly.

[[noreturn]] void fail(std::string_view what);
[[noreturn]] void failType(std::string_view expected, std::string_view found);
[[noreturn]] void failType(std::string_view expected, const Value& got);

enum class Kind { null, boolean, number, string, array, object, other };

// A JSON number read as a whole number: none for a fraction, an exponent or
// a value outside 64 bits.
struct Integer {
  enum class Form { none, nonNegative, negative } form = Form::none;
  uint64_t magnitude = 0;  // nonNegative
  int64_t value = 0;       // negative
};

class TreeReader {
 public:
  explicit TreeReader(const Value& v) : v_(&v) {}
  const Value& value() const { return *v_; }

  Kind kind() const {
    switch (v_->type()) {
      case Value::value_t::null: return Kind::null;
      case Value::value_t::boolean: return Kind::boolean;
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned:
      case Value::value_t::number_float: return Kind::number;
      case Value::value_t::string: return Kind::string;
      case Value::value_t::array: return Kind::array;
      case Value::value_t::object: return Kind::object;
      default: return Kind::other;
    }
  }
  std::string_view typeName() const { return v_->type_name(); }
  bool boolean() const { return v_->get<bool>(); }
  std::string_view text() const { return v_->get_ref<const std::string&>(); }
  double number() const { return v_->get<double>(); }
  Integer integer() const {
    if (v_->is_number_unsigned()) return {Integer::Form::nonNegative, v_->get<uint64_t>(), 0};
    if (v_->is_number_integer()) {
      const auto s = v_->get<int64_t>();
      if (s >= 0) return {Integer::Form::nonNegative, static_cast<uint64_t>(s), 0};
      return {Integer::Form::negative, 0, s};
    }
    return {};
  }
  size_t size() const { return v_->size(); }
  template <class F>
  void forEachMember(F&& f) const {
    for (const auto& [key, member] : v_->get_ref<const Value::object_t&>()) f(std::string_view(key), TreeReader(member));
  }
  template <class F>
  void forEachElement(F&& f) const {
    for (const auto& element : v_->get_ref<const Value::array_t&>()) f(TreeReader(element));
  }
  static void duplicateKey() {}  // a parsed tree holds each key once

 private:
  const Value* v_;
};

template <class In, class T>
void readValue(const In& in, T& out);

template <class I, class In>
I readInteger(const In& in) {
  const Integer n = in.integer();
  if (n.form == Integer::Form::nonNegative) {
    if (n.magnitude > static_cast<uint64_t>(std::numeric_limits<I>::max())) fail("integer out of range");
    return static_cast<I>(n.magnitude);
  }
  if (n.form == Integer::Form::negative) {
    if constexpr (std::is_unsigned_v<I>) {
      fail("integer out of range");
    } else {
      if (n.value < std::numeric_limits<I>::min()) fail("integer out of range");
      return static_cast<I>(n.value);
    }
  }
  failType("an integer", in.typeName());
}

template <class S>
constexpr auto fieldKeys() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    S::fields());
}

// Keys are a few bytes long: comparing them here beats a call to memcmp for
// every member of every record read.
constexpr bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The index of the field named `key`, or the field count for an unknown key.
// Writers emit the declared order, so the field after the last match is
// tried first.
template <class S>
size_t fieldIndex(std::string_view key, size_t hint) {
  static constexpr auto keys = fieldKeys<S>();
  if (hint < keys.size() && sameKey(keys[hint], key)) return hint;
  for (size_t i = 0; i < keys.size(); ++i)
    if (sameKey(keys[i], key)) return i;
  return keys.size();
}

template <class S, class In, size_t... I>
void readFieldAt([[maybe_unused]] size_t index, [[maybe_unused]] const In& in, [[maybe_unused]] S& s,
                 std::index_sequence<I...>) {
  [[maybe_unused]] static constexpr auto fields = S::fields();
  (void)((index == I ? (readValue(in, s.*(std::get<I>(fields).member)), true) : false) || ...);
}

// Missing or null keys: an optional member becomes absent, a plain member
// fails the whole read, a `fieldOrDefault` member keeps its value.
template <class S, size_t... I>
void settleAbsent([[maybe_unused]] uint64_t given, [[maybe_unused]] S& s, std::index_sequence<I...>) {
  [[maybe_unused]] static constexpr auto fields = S::fields();
  (
      [&] {
        if (given & (uint64_t{1} << I)) return;
        auto& m = s.*(std::get<I>(fields).member);
        if constexpr (IsOptional<std::decay_t<decltype(m)>>::value) {
          m.reset();
        } else if constexpr (!std::get<I>(fields).orDefault) {
          fail(std::string("missing key \"") + std::string(std::get<I>(fields).key) + "\"");
        }
      }(),
      ...);
}

template <class S, class In>
void readFieldsOf(const In& in, S& s) {
  if (in.kind() != Kind::object) failType("an object", in.typeName());
  constexpr size_t count = fieldKeys<S>().size();
  static_assert(count <= 64, "a record of more than 64 fields");
  constexpr auto indices = std::make_index_sequence<count>{};
  uint64_t seen = 0, given = 0;
  size_t next = 0;
  in.forEachMember([&](std::string_view key, const In& member) {
    const size_t i = fieldIndex<S>(key, next);
    if (i == count) return;  // unknown keys are ignored
    next = i + 1;
    const uint64_t bit = uint64_t{1} << i;
    if (seen & bit) in.duplicateKey();
    seen |= bit;
    if (member.kind() == Kind::null) return;
    given |= bit;
    readFieldAt(i, member, s, indices);
  });
  settleAbsent(given, s, indices);
}

template <class V, class In, size_t I = 0>
void readCase(size_t index, const In& payload, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      if constexpr (std::is_same_v<In, TreeReader>) {
        std::variant_alternative_t<I, V> c{};
        readFieldsOf(payload, c);
        out = std::move(c);
      } else {
        // Replay drops a refused line whole, so the case is read in place.
        readFieldsOf(payload, out.template emplace<I>());
      }
    } else {
      readCase<V, In, I + 1>(index, payload, out);
    }
  }
}

template <class In, class T>
void readValue(const In& in, T& out) {
  if constexpr (CustomCoded<T>) {
    if constexpr (std::is_same_v<In, TreeReader>) {
      kelvoDecode(in.value(), out);
    } else {
      static_assert(Record<T>, "a hook for a type that is not a record has no rules other readers can follow");
      T fresh{};
      readFieldsOf(in, fresh);
      out = std::move(fresh);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (in.kind() != Kind::boolean) failType("a Boolean", in.typeName());
    out = in.boolean();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (in.kind() != Kind::string) failType("a string", in.typeName());
    out.assign(in.text());
  } else if constexpr (std::is_integral_v<T>) {
    out = readInteger<T>(in);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (in.kind() != Kind::number) failType("a number", in.typeName());
    out = in.number();
  } else if constexpr (IsTypedID<T>::value) {
    if (in.kind() != Kind::string) failType("a string", in.typeName());
    out.rawValue.assign(in.text());
  } else if constexpr (TextEnum<T>) {
    if (in.kind() != Kind::string) failType("a string", in.typeName());
    const std::string_view text = in.text();
    auto e = fromRawName<T>(text);
    if (!e) fail("unknown value \"" + std::string(text) + "\"");
    out = *e;
  } else if constexpr (IntEnum<T>) {
    auto raw = readInteger<long long>(in);
    for (const auto& row : enumInts(T{}))
      if (row.raw == raw) {
        out = row.value;
        return;
      }
    fail("unknown value " + std::to_string(raw));
  } else if constexpr (IsOptional<T>::value) {
    if (in.kind() == Kind::null) {
      out.reset();
    } else {
      out.emplace();
      readValue(in, *out);
    }
  } else if constexpr (IsVector<T>::value) {
    if (in.kind() != Kind::array) failType("an array", in.typeName());
    out.clear();
    out.reserve(in.size());
    in.forEachElement([&](const In& e) { readValue(e, out.emplace_back()); });
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    out.clear();
    if constexpr (std::is_same_v<K, std::string>) {
      if (in.kind() != Kind::object) failType("an object", in.typeName());
      in.forEachMember([&](std::string_view k, const In& e) {
        auto [it, added] = out.try_emplace(std::string(k));
        if (!added) in.duplicateKey();
        readValue(e, it->second);
      });
    } else {
      if (in.kind() != Kind::array) failType("an array of keys and values", in.typeName());
      if (in.size() % 2 != 0) fail("a keyed array must hold an even number of elements");
      bool atKey = true;
      K k{};
      in.forEachElement([&](const In& e) {
        if (atKey) {
          k = K{};
          readValue(e, k);
        } else {
          readValue(e, out[k]);  // a repeated key reads into the same entry
        }
        atKey = !atKey;
      });
    }
  } else if constexpr (TaggedUnion<T>) {
    static constexpr auto names = caseNames(Tag<T>{});
    if (in.kind() != Kind::object) failType("an object", in.typeName());
    size_t found = names.size(), count = 0;
    std::optional<In> payload;
    in.forEachMember([&](std::string_view key, const In& member) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (sameKey(key, names[i])) {
          if (found == i) in.duplicateKey();
          found = i;
          payload = member;
          ++count;
          break;
        }
      }
    });
    if (count != 1) fail(kInvalidCaseCount);
    if (payload->kind() != Kind::object) failType("an object", payload->typeName());
    readCase(found, *payload, out);
  } else if constexpr (Record<T>) {
    readFieldsOf(in, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON coding");
  }
}

template <class T>
void read(const Value& in, T& out) {
  readValue(TreeReader(in), out);
}

// The record's declared fields, in place: for `kelvoDecode` hooks.
template <class S>
void readFields(const Value& in, S& s) {
  readFieldsOf(TreeReader(in), s);
}

// ---- text ------------------------------------------------------------------

// One line, unescaped slashes, invalid UTF-8 replaced by U+FFFD.
std::string dump(const Value& v);
// Parses one JSON text; a syntax error becomes a DecodeError.
Value parse(std::string_view text);

// ---- writing text ----------------------------------------------------------
//
// The same bytes as dump(toValue(v)), written straight from the value: no
// tree is built, and a long text is copied once, into the line. A type with
// its own rules writes through ADL `kelvoEncodeText(std::string&, const T&)`
// when it declares one, else through its tree.

// A JSON string, as dump writes one.
void appendString(std::string& out, std::string_view s);
// A tree, as dump writes it.
void appendValue(std::string& out, const Value& v);
void appendNumber(std::string& out, double d);
void appendNumber(std::string& out, int64_t n);
void appendNumber(std::string& out, uint64_t n);

template <class T>
concept TextCoded = requires(std::string& out, const T& t) {
  kelvoEncodeText(out, t);
};

template <class T>
void writeText(std::string& out, const T& v);

template <class S>
void writeFieldsText(std::string& out, const S& s) {
  out += '{';
  bool first = true;
  forEachWrittenField(s, [&](std::string_view key, const auto& value) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    writeText(out, value);
  });
  out += '}';
}

template <class T>
void writeText(std::string& out, const T& v) {
  if constexpr (TextCoded<T>) {
    kelvoEncodeText(out, v);
  } else if constexpr (CustomCoded<T>) {
    Value j;
    kelvoEncode(j, v);
    appendValue(out, j);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    appendString(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      appendNumber(out, static_cast<int64_t>(v));
    else
      appendNumber(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) throw EncodeError("A number that is not finite cannot be written.");
    appendNumber(out, static_cast<double>(v));
  } else if constexpr (IsTypedID<T>::value) {
    appendString(out, v.rawValue);
  } else if constexpr (TextEnum<T>) {
    appendString(out, rawName(v));
  } else if constexpr (IntEnum<T>) {
    appendNumber(out, static_cast<int64_t>(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      writeText(out, *v);
    else
      out += "null";
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      writeText(out, e);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    constexpr bool byText = std::is_same_v<K, std::string>;
    out += byText ? '{' : '[';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      writeText(out, k);
      out += byText ? ':' : ',';
      writeText(out, e);
    }
    out += byText ? '}' : ']';
  } else if constexpr (TaggedUnion<T>) {
    static constexpr auto names = caseNames(Tag<T>{});
    static_assert(names.size() == std::variant_size_v<T>, "one case name per alternative");
    out += '{';
    appendString(out, names[v.index()]);
    out += ':';
    std::visit([&](const auto& c) { writeFieldsText(out, c); }, v);
    out += '}';
  } else if constexpr (Record<T>) {
    writeFieldsText(out, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON coding");
  }
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  writeText(out, v);
  return out;
}

template <class T>
Value toValue(const T& v) {
  Value j;
  write(j, v);
  return j;
}

template <class T>
T fromValue(const Value& j) {
  T out{};
  read(j, out);
  return out;
}

template <class T>
T decode(std::string_view text) {
  return fromValue<T>(parse(text));
}

}  // namespace kelvo::json
