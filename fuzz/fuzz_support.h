#pragma once
// What every fuzz target shares. A target feeds one decoder of outside bytes
// and lets through only the failures that decoder documents: any other
// exception escapes LLVMFuzzerTestOneInput and libFuzzer reports it as a
// crash, like a sanitizer report. Properties beyond "does not crash" are
// checked with `require`, which aborts with the property's text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo::fuzz {

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts, naming the property, when it does not hold.
void require(bool holds, const char* property);

// Every non-empty piece between line feeds, in order.
template <class Each>
void forEachLine(std::string_view text, Each&& each) {
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    if (lf > start) each(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// A folder of this process's own, on tmpfs when there is one: targets that
// read files write each input there, and a journal's fsync costs nothing.
// Removed when the process exits normally.
const std::filesystem::path& scratchFolder();
// Writes `content` to `name` in the scratch folder, replacing it; returns its path.
std::filesystem::path writeScratch(const std::string& name, std::string_view content);

}  // namespace kelvo::fuzz
