// The data root a benchmark that syncs works in: a fresh folder named
// `name`-<pid> in the working directory (on a real disk: a tmpfs would make
// the syncs free), or under KELVO_BENCH_DIR, with an empty home beside it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo::bench {

inline std::filesystem::path benchFolder(std::string_view name) {
  const char* given = std::getenv("KELVO_BENCH_DIR");
  const std::filesystem::path base = given && *given ? std::filesystem::path(given) : std::filesystem::current_path();
  std::filesystem::path folder = base / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "home");
  return folder;
}

}  // namespace kelvo::bench
