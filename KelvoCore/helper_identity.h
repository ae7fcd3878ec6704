#pragma once
// Who answered a `hello`: the daemon names its version, its own executable and
// its process id, so the application can tell a current daemon from a stale one.
// `executable` is empty when the daemon cannot name its own file.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "KelvoCore/fields.h"

namespace kelvo {

struct HelperIdentity {
  std::string version;
  std::string executable;
  int32_t pid = 0;

  static constexpr auto fields() {
    return std::tuple{field("version", &HelperIdentity::version),
                      field("executable", &HelperIdentity::executable), field("pid", &HelperIdentity::pid)};
  }
  friend bool operator==(const HelperIdentity&, const HelperIdentity&) = default;
};

}  // namespace kelvo

template <>
struct std::hash<kelvo::HelperIdentity> {
  size_t operator()(const kelvo::HelperIdentity& h) const noexcept {
    size_t seed = std::hash<std::string>{}(h.version);
    auto mix = [&seed](size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(h.executable));
    mix(std::hash<int32_t>{}(h.pid));
    return seed;
  }
};
