// CodexStreamParser over Codex's recorded output: every line of the recorded
// turns in testing/fixtures, repeated to about 16 MB, once as recorded and
// once with a command whose 64 KB output comes back in its completed item (a
// turn that runs builds and tests is mostly such items). Goal: at least
// 150 MB/s and 1.5 times the bare JSON parse of the same lines beside it,
// so a tool printing as fast as it can never waits on its parser.
// Also the rate-limit lookup at a turn's end in a 64 MB session file: it
// reads from the end, so its cost should not grow with the file.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/codex_sessions.h"
#include "agents/codex_stream_parser.h"
#include "bench/parser_transcript.h"

namespace {

namespace fs = std::filesystem;

// A completed command carrying 64 KB of its output.
std::string bigCommand() {
  std::string output;
  for (int i = 1; output.size() < 64 * 1024; ++i)
    output += "[" + std::to_string(i) + "/900] Building CXX object agents/CMakeFiles/x.dir/\"codex\".cpp.o\n";
  nlohmann::json line = {{"type", "item.completed"},
                         {"item",
                          {{"id", "item_3"},
                           {"type", "command_execution"},
                           {"command", "/bin/bash -lc 'cmake --build build'"},
                           {"aggregated_output", output},
                           {"exit_code", 0},
                           {"status", "completed"}}}};
  return line.dump();
}

void run(benchmark::State& state, const std::vector<std::string>& lines) {
  kelvo::bench::feed(state, lines, [] {
    return kelvo::CodexStreamParser(kelvo::ModelID("gpt-6.2-sol"), std::nullopt, [] { return 0.0; });
  });
}

void BM_CodexParserRecorded(benchmark::State& state) {
  static const auto lines = kelvo::bench::transcript(kelvo::bench::recordedLines("codex-", "session"));
  run(state, lines);
}
BENCHMARK(BM_CodexParserRecorded)->Unit(benchmark::kMillisecond);

void BM_CodexBareParseRecorded(benchmark::State& state) {
  static const auto lines = kelvo::bench::transcript(kelvo::bench::recordedLines("codex-", "session"));
  kelvo::bench::bareParse(state, lines);
}
BENCHMARK(BM_CodexBareParseRecorded)->Unit(benchmark::kMillisecond);

void BM_CodexParserWithCommandOutputs(benchmark::State& state) {
  static const auto lines =
      kelvo::bench::transcript(kelvo::bench::recordedLines("codex-", "session"), "\"command_execution\"", bigCommand());
  run(state, lines);
}
BENCHMARK(BM_CodexParserWithCommandOutputs)->Unit(benchmark::kMillisecond);

void BM_CodexBareParseWithCommandOutputs(benchmark::State& state) {
  static const auto lines =
      kelvo::bench::transcript(kelvo::bench::recordedLines("codex-", "session"), "\"command_execution\"", bigCommand());
  kelvo::bench::bareParse(state, lines);
}
BENCHMARK(BM_CodexBareParseWithCommandOutputs)->Unit(benchmark::kMillisecond);

// A 64 MB session file of tool outputs, the last limits a few records from its end.
void BM_CodexSessionLimits(benchmark::State& state) {
  const fs::path file = fs::temp_directory_path() / ("codex-bench-" + std::to_string(::getpid()) + ".jsonl");
  {
    std::ofstream out(file, std::ios::binary);
    const std::string filler = R"({"type":"response_item","payload":{"output":")" + std::string(4000, 'o') + "\"}}\n";
    for (size_t size = 0; size < 64u << 20; size += filler.size()) out << filler;
    out << R"({"type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":42.5,)"
           R"("window_minutes":300,"resets_at":1800000000}}}})"
        << "\n" << filler << filler;
  }
  for (auto _ : state) benchmark::DoNotOptimize(kelvo::CodexSessions::lastRateLimits(file, 0));
  fs::remove(file);
}
BENCHMARK(BM_CodexSessionLimits)->Unit(benchmark::kMicrosecond);

}  // namespace
