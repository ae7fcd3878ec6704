#pragma once
#include <string_view>

namespace kelvo::Brand {
inline constexpr std::string_view name = "Orvane";
inline constexpr std::string_view bundlePrefix = "com.marlet.orvane";
inline constexpr std::string_view daemonLabel = "com.marlet.orvane.daemon";
inline constexpr std::string_view version = "1.2.1";
}  // namespace kelvo::Brand
