#pragma once
// The closed vocabularies (providers, harnesses, task kinds, ...) keep one
// constexpr row per case in declaration order: the raw value the JSON layer
// reads through `enumNames` / `enumInts`, plus whatever the case shows the
// user. Each name is thus written once, a case's row is found by index in
// constant time, and `allCases` is the table's order.
#include <array>
#include <cstddef>
#include <type_traits>

namespace kelvo {

template <class E>
concept TabledEnum = std::is_enum_v<E> && (requires(E e) { enumNames(e); } || requires(E e) { enumInts(e); });

template <TabledEnum E>
constexpr auto caseTable() {
  if constexpr (requires(E e) { enumNames(e); })
    return enumNames(E{});
  else
    return enumInts(E{});
}

// Rows must list the cases contiguously in declaration order, so the offset
// of a value from the first row's value is its index.
template <TabledEnum E>
constexpr bool tableIsDense() {
  constexpr auto rows = caseTable<E>();
  using U = std::underlying_type_t<E>;
  for (size_t i = 0; i < rows.size(); ++i)
    if (static_cast<U>(rows[i].value) != static_cast<U>(rows[0].value) + static_cast<U>(i)) return false;
  return !rows.empty();
}

template <TabledEnum E>
constexpr const auto& rowOf(E e) {
  static_assert(tableIsDense<E>(), "case table out of declaration order");
  constexpr auto rows = caseTable<E>();
  using U = std::underlying_type_t<E>;
  return rows[static_cast<size_t>(static_cast<U>(e) - static_cast<U>(rows[0].value))];
}

template <TabledEnum E>
inline constexpr auto allCases = [] {
  constexpr auto rows = caseTable<E>();
  std::array<E, rows.size()> out{};
  for (size_t i = 0; i < rows.size(); ++i) out[i] = rows[i].value;
  return out;
}();

}  // namespace kelvo
