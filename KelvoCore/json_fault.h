#pragma once
// Where and why a JSON text does not decode as a T, for a log line: the path
// of keys and indexes ("request.answer._0.choice") and what was wrong there
// ("expected a string, found number", "missing", "unknown value"). Never a
// value of the text, which may be a key or a prompt.
//  - It walks the same shape `json::read` does and stops at the first fault.
//    Custom-coded types and maps are read whole: their fault is named by
//    their own path only.
//  - Only our own fixed messages pass; any other becomes "unreadable value".
//  - Used only once a text has already failed to decode, so it re-reads.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "KelvoCore/json.h"

namespace kelvo::json {
namespace fault_detail {

// Our own decode messages that quote nothing from the text.
inline std::string safeMessage(std::string_view what) {
  for (std::string_view kept : {std::string_view("expected "), std::string_view("integer out of range"),
                                std::string_view("a keyed array")})
    if (what.starts_with(kept)) return std::string(what);
  if (what == kInvalidCaseCount) return "expected exactly one case";
  if (what.starts_with("unknown value")) return "unknown value";
  if (what.starts_with("missing key")) return "missing";
  return "unreadable value";
}

inline std::string at(const std::string& path, std::string_view message) {
  return (path.empty() ? std::string("the top level") : path) + ": " + std::string(message);
}

inline std::string joined(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <class T>
std::optional<std::string> whole(const Value& in, const std::string& path) {
  try {
    T out{};
    read(in, out);
    return std::nullopt;
  } catch (const DecodeError& e) {
    return at(path, safeMessage(e.what()));
  } catch (const std::exception&) {
    return at(path, "unreadable value");
  }
}

template <class T>
std::optional<std::string> fault(const Value& in, const std::string& path);

template <class S>
std::optional<std::string> fieldsFault(const Value& in, const std::string& path) {
  if (!in.is_object()) return whole<S>(in, path);
  std::optional<std::string> found;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fr) {
          if (found) return;
          using M = std::remove_cvref_t<decltype(std::declval<S&>().*(fr.member))>;
          const auto it = in.find(fr.key);
          const std::string here = joined(path, fr.key);
          if (it == in.end() || it->is_null()) {
            if constexpr (!IsOptional<M>::value) found = at(here, "missing");
            return;
          }
          found = fault<M>(*it, here);
        };
        (one(f), ...);
      },
      S::fields());
  return found;
}

template <class V, size_t I = 0>
std::optional<std::string> caseFault(size_t index, const Value& payload, const std::string& path) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) return fieldsFault<std::variant_alternative_t<I, V>>(payload, path);
    return caseFault<V, I + 1>(index, payload, path);
  } else {
    return std::nullopt;
  }
}

template <class T>
std::optional<std::string> fault(const Value& in, const std::string& path) {
  if constexpr (CustomCoded<T> || IsMap<T>::value) {
    return whole<T>(in, path);
  } else if constexpr (IsOptional<T>::value) {
    if (in.is_null()) return std::nullopt;
    return fault<typename T::value_type>(in, path);
  } else if constexpr (IsVector<T>::value) {
    if (!in.is_array()) return whole<T>(in, path);
    for (size_t i = 0; i < in.size(); ++i)
      if (auto f = fault<typename T::value_type>(in[i], path + "[" + std::to_string(i) + "]")) return f;
    return std::nullopt;
  } else if constexpr (TaggedUnion<T>) {
    if (!in.is_object()) return whole<T>(in, path);
    static constexpr auto names = caseNames(Tag<T>{});
    size_t found = names.size(), count = 0;
    for (auto it = in.begin(); it != in.end(); ++it)
      for (size_t i = 0; i < names.size(); ++i)
        if (it.key() == names[i]) {
          found = i;
          ++count;
        }
    if (count != 1) return at(path, "expected exactly one case");
    const std::string here = joined(path, names[found]);
    const Value& payload = in.at(std::string(names[found]));
    if (!payload.is_object()) return at(here, std::string("expected an object, found ") + payload.type_name());
    return caseFault<T>(found, payload, here);
  } else if constexpr (Record<T>) {
    return fieldsFault<T>(in, path);
  } else {
    return whole<T>(in, path);
  }
}

}  // namespace fault_detail

// None when `text` decodes as a T; otherwise where and why it does not.
template <class T>
std::optional<std::string> faultOf(std::string_view text) {
  Value value;
  try {
    value = Value::parse(text.begin(), text.end());
  } catch (const Value::parse_error& e) {
    return "not JSON at byte " + std::to_string(e.byte);
  } catch (const std::exception&) {
    return std::string("not JSON");
  }
  return fault_detail::fault<T>(value, "");
}

}  // namespace kelvo::json
