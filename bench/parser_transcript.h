#pragma once
// What the parser benchmarks share: a tool's recorded lines from
// testing/fixtures, repeated to about 16 MB, optionally with a large line
// after each line that names a marker, the loop that feeds them, and the
// reference: a bare JSON parse (nlohmann) of the same lines, which a
// parser that reads a few members of each line should beat by half again.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::bench {

inline constexpr size_t kTranscriptSize = 16 * 1024 * 1024;

// Every non-empty line of the fixtures whose names start with `prefix` and
// do not contain `exclude`.
inline std::vector<std::string> recordedLines(std::string_view prefix, std::string_view exclude) {
  namespace fs = std::filesystem;
  const fs::path fixtures = fs::path(__FILE__).parent_path().parent_path() / "testing/fixtures";
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.find(exclude) != std::string::npos) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// `recorded` repeated to about 16 MB; with `extra`, it follows every line
// that contains `marker`.
inline std::vector<std::string> transcript(const std::vector<std::string>& recorded, std::string_view marker = {},
                                           const std::string& extra = {}) {
  std::vector<std::string> lines;
  for (size_t size = 0; size < kTranscriptSize && !recorded.empty();) {
    for (const auto& line : recorded) {
      lines.push_back(line);
      size += line.size();
      if (!extra.empty() && line.find(marker) != std::string::npos) {
        lines.push_back(extra);
        size += extra.size();
      }
    }
  }
  return lines;
}

// Feeds every line to a fresh parser from `make()` per iteration.
template <class Make>
void feed(benchmark::State& state, const std::vector<std::string>& lines, Make make) {
  int64_t bytes = 0;
  for (const auto& line : lines) bytes += static_cast<int64_t>(line.size());
  for (auto _ : state) {
    auto parser = make();
    for (const auto& line : lines) benchmark::DoNotOptimize(parser.consume(line));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Every line parsed into a JSON value and dropped.
inline void bareParse(benchmark::State& state, const std::vector<std::string>& lines) {
  int64_t bytes = 0;
  for (const auto& line : lines) bytes += static_cast<int64_t>(line.size());
  for (auto _ : state)
    for (const auto& line : lines) benchmark::DoNotOptimize(nlohmann::json::parse(line, nullptr, false));
  state.SetBytesProcessed(state.iterations() * bytes);
}

}  // namespace kelvo::bench
