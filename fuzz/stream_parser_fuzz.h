#pragma once
// The target every agent tool's stream parser shares. The input is the
// tool's standard output, split at line feeds and fed line by line as the
// turn runner does; after a first NUL byte comes the tail of its standard
// error, and the process then exited with 1 (0 when there is no NUL).
// Besides never throwing, a parser must finish every turn (the runner keeps
// the first finish of several), report one from `end` only when no line
// did, and emit only what the journal can write.
// A parser's target is then one line:
//   KELVO_FUZZ_STREAM_PARSER(kelvo::CodexStreamParser(kelvo::ModelID("gpt-6-luna")))
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/turn_contract.h"
#include "fuzz/fuzz_support.h"

namespace kelvo::fuzz {

// Checks one turn's signals: those the lines gave, then those of `end`.
void checkSignals(const std::vector<AgentSignal>& fromLines, const std::vector<AgentSignal>& fromEnd);

template <class Parser>
int feedStreamParser(const uint8_t* data, size_t size, Parser&& parser) {
  std::string_view input = bytes(data, size);
  const size_t nul = input.find('\0');
  std::string_view out = input.substr(0, nul);
  std::string err;
  int32_t exitCode = 0;
  if (nul != std::string_view::npos) {
    err = std::string(input.substr(nul + 1));
    if (err.size() > 8192) err.erase(0, err.size() - 8192);
    exitCode = 1;
  }
  std::vector<AgentSignal> fromLines;
  forEachLine(out, [&](std::string_view line) {
    for (auto& s : static_cast<StreamParser&>(parser).consume(line)) fromLines.push_back(std::move(s));
  });
  checkSignals(fromLines, static_cast<StreamParser&>(parser).end(exitCode, err));
  return 0;
}

}  // namespace kelvo::fuzz

#define KELVO_FUZZ_STREAM_PARSER(...)                                               \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {         \
    return ::kelvo::fuzz::feedStreamParser(data, size, __VA_ARGS__);                \
  }
