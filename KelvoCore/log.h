#pragma once
// The system log: journald under the identifier "com.marlet.orvane" with the
// component as the CATEGORY field, or standard error when there is no journal.
// Lines are public text: never pass a secret, a prompt or an API key here.
#include <string>
#include <string_view>

namespace kelvo::log {

enum class Level { debug, info, notice, error, fault };

void write(std::string_view category, Level level, std::string_view message);

inline void info(std::string_view category, std::string_view message) { write(category, Level::info, message); }
inline void error(std::string_view category, std::string_view message) { write(category, Level::error, message); }

// Replaces every occurrence of the user's home folder with "~".
std::string abbreviateHome(std::string_view text);

}  // namespace kelvo::log
