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

template <class S>
void writeFields(Value& out, const S& s) {
  out = Value::object();
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fr) {
          const auto& m = s.*(fr.member);
          using M = std::decay_t<decltype(m)>;
          if constexpr (IsOptional<M>::value) {
            if (m) write(out[std::string(fr.key)], *m);
          } else {
            write(out[std::string(fr.key)], m);
          }
        };
        (one(f), ...);
      },
      S::fields());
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

[[noreturn]] void fail(std::string_view what);
[[noreturn]] void failType(std::string_view expected, const Value& got);

template <class T>
void read(const Value& in, T& out);

template <class I>
I readInteger(const Value& in) {
  if (in.is_number_unsigned()) {
    auto u = in.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) fail("integer out of range");
    return static_cast<I>(u);
  }
  if (in.is_number_integer()) {
    auto s = in.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0) fail("integer out of range");
      if (static_cast<uint64_t>(s) > std::numeric_limits<I>::max()) fail("integer out of range");
    } else {
      if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max())
        fail("integer out of range");
    }
    return static_cast<I>(s);
  }
  failType("an integer", in);
}

// Missing or null keys keep the member's default when `tolerant`.
template <class S>
void readFields(const Value& in, S& s, bool tolerant = false) {
  if (!in.is_object()) failType("an object", in);
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fr) {
          auto& m = s.*(fr.member);
          using M = std::decay_t<decltype(m)>;
          auto it = in.find(fr.key);
          bool absent = it == in.end() || it->is_null();
          if constexpr (IsOptional<M>::value) {
            if (absent) {
              m.reset();
            } else {
              m.emplace();
              read(*it, *m);
            }
          } else {
            if (absent) {
              if (tolerant) return;
              fail(std::string("missing key \"") + std::string(fr.key) + "\"");
            }
            read(*it, m);
          }
        };
        (one(f), ...);
      },
      S::fields());
}

template <class V, size_t I = 0>
void readCase(size_t index, const Value& payload, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      std::variant_alternative_t<I, V> c{};
      readFields(payload, c);
      out = std::move(c);
    } else {
      readCase<V, I + 1>(index, payload, out);
    }
  }
}

template <class T>
void read(const Value& in, T& out) {
  if constexpr (CustomCoded<T>) {
    kelvoDecode(in, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!in.is_boolean()) failType("a Boolean", in);
    out = in.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!in.is_string()) failType("a string", in);
    out = in.get_ref<const std::string&>();
  } else if constexpr (std::is_integral_v<T>) {
    out = readInteger<T>(in);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!in.is_number()) failType("a number", in);
    out = in.get<double>();
  } else if constexpr (IsTypedID<T>::value) {
    if (!in.is_string()) failType("a string", in);
    out = T(in.get_ref<const std::string&>());
  } else if constexpr (TextEnum<T>) {
    if (!in.is_string()) failType("a string", in);
    auto e = fromRawName<T>(in.get_ref<const std::string&>());
    if (!e) fail("unknown value \"" + in.get_ref<const std::string&>() + "\"");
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
    if (in.is_null()) {
      out.reset();
    } else {
      out.emplace();
      read(in, *out);
    }
  } else if constexpr (IsVector<T>::value) {
    if (!in.is_array()) failType("an array", in);
    out.clear();
    out.resize(in.size());
    size_t i = 0;
    for (const auto& e : in) read(e, out[i++]);
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    out.clear();
    if constexpr (std::is_same_v<K, std::string>) {
      if (!in.is_object()) failType("an object", in);
      for (const auto& [k, e] : in.items()) read(e, out[k]);
    } else {
      if (!in.is_array()) failType("an array of keys and values", in);
      if (in.size() % 2 != 0) fail("a keyed array must hold an even number of elements");
      for (size_t i = 0; i < in.size(); i += 2) {
        K k{};
        read(in[i], k);
        read(in[i + 1], out[k]);
      }
    }
  } else if constexpr (TaggedUnion<T>) {
    static constexpr auto names = caseNames(Tag<T>{});
    if (!in.is_object()) failType("an object", in);
    size_t found = names.size(), count = 0;
    const Value* payload = nullptr;
    for (auto it = in.begin(); it != in.end(); ++it) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (it.key() == names[i]) {
          found = i;
          payload = &it.value();
          ++count;
          break;
        }
      }
    }
    if (count != 1) fail(kInvalidCaseCount);
    if (!payload->is_object()) failType("an object", *payload);
    readCase(found, *payload, out);
  } else if constexpr (Record<T>) {
    readFields(in, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON coding");
  }
}

// ---- text ------------------------------------------------------------------

// One line, unescaped slashes, invalid UTF-8 replaced by U+FFFD.
std::string dump(const Value& v);
// Parses one JSON text; a syntax error becomes a DecodeError.
Value parse(std::string_view text);

template <class T>
std::string encode(const T& v) {
  Value j;
  write(j, v);
  return dump(j);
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
