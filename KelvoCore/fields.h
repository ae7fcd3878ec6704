#pragma once
// The light half of the JSON coding layer: what a record header needs to list
// its coded fields, without pulling in the JSON library.
//
//   struct Server {
//     std::string name; std::string host; std::optional<std::string> folder;
//     static constexpr auto fields() {
//       return std::tuple{field("name", &Server::name), field("host", &Server::host),
//                         field("folder", &Server::folder)};
//     }
//   };
//
// Keys are written in the listed order; std::optional members are left out when
// empty. On reading, a missing or null key fails a plain field and leaves a
// `fieldOrDefault` member at the value it was built with (only the records
// whose format says so, settings and turn outcomes, declare any). Tagged unions are std::variant with a `caseNames(Tag<V>)` table; enums
// with raw values give `enumNames(E)` (text) or `enumInts(E)` (integers).
#include <string_view>
#include <tuple>

namespace kelvo {

template <class S, class M>
struct FieldRef {
  std::string_view key;
  M S::*member;
  bool orDefault = false;  // missing or null on reading keeps the default
};

template <class S, class M>
constexpr FieldRef<S, M> field(std::string_view key, M S::*member) {
  return {key, member, false};
}

template <class S, class M>
constexpr FieldRef<S, M> fieldOrDefault(std::string_view key, M S::*member) {
  return {key, member, true};
}

// Names a type in an overload that has no value of it (case tables).
template <class T>
struct Tag {};

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

template <class E>
struct EnumInt {
  E value;
  long long raw;
};

}  // namespace kelvo
