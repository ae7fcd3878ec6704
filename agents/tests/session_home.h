#pragma once
// A temporary home folder in which tests lay out the agent tools' session
// files with chosen modification times. Times are around a fixed `now`, so
// the edges of the discovery window are exact.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "KelvoCore/paths.h"
#include "agents/discovery.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace kelvo::testing {

inline constexpr double kNow = 1800000000.0;
inline constexpr double kCutoff = kNow - Discovery::window;

inline void setModified(const std::filesystem::path& p, double seconds) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(std::floor(seconds));
  ts.tv_nsec = static_cast<long>(std::llround((seconds - std::floor(seconds)) * 1e9));
  const timespec both[2] = {ts, ts};
  ::utimensat(AT_FDCWD, p.c_str(), both, AT_SYMLINK_NOFOLLOW);
}

// Lines joined by line feeds, each ended by one.
inline std::string jsonl(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline std::string fixture(const std::string& name) {
  return readFile(sourcePath("agents/tests/fixtures/" + name));
}

class SessionHome {
 public:
  Paths paths() const { return {dir_.path() / "data", dir_.path()}; }
  const std::filesystem::path& home() const { return dir_.path(); }

  // Writes the file (folders made as needed) and dates it.
  std::filesystem::path write(const std::string& relative, const std::string& content, double modified = kNow - 60) {
    auto p = dir_.write(relative, content);
    setModified(p, modified);
    return p;
  }

 private:
  TempDir dir_;
};

}  // namespace kelvo::testing
