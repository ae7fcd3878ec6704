/*
 * Gives fuzz targets a property check that ends the process and a per-process folder for input
 * files. The folder is made on first use, and a failed write aborts through the same check.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace kelvo::fuzz {
namespace fs = std::filesystem;

void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz: property does not hold: %s\n", property);
  // Abort skips static destructors, so the scratch folder stays on disk after a failure.
  std::abort();
}

namespace {

struct Scratch {
  fs::path folder;
  Scratch() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    // The process id keeps fuzzers running side by side out of each other's files.
    folder = base / ("kelvo-fuzz-" + std::to_string(::getpid()));
    // An earlier process with the same id may have left files here.
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

}  // namespace

const fs::path& scratchFolder() {
  static const Scratch scratch;
  return scratch.folder;
}

fs::path writeScratch(const std::string& name, std::string_view content) {
  fs::path path = scratchFolder() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a full disk shows up in the check below.
  out.close();
  require(out.good(), "the scratch file is written");
  return path;
}

}  // namespace kelvo::fuzz
