// A task's text and, after a NUL byte, its attachment paths, one a line:
// the keyword triage classifies anything, and its result is journalled.
#include <string>
#include <vector>

#include "KelvoCore/json.h"
#include "fuzz/fuzz_support.h"
#include "router/triage.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const size_t nul = input.find('\0');
  std::vector<std::string> attachments;
  if (nul != std::string_view::npos)
    fuzz::forEachLine(input.substr(nul + 1), [&](std::string_view line) { attachments.emplace_back(line); });
  const Triage triage = HeuristicTriage::classify(input.substr(0, nul), attachments);
  try {
    fuzz::require(json::decode<Triage>(json::encode(triage)) == triage, "a triage reads back the same");
  } catch (const std::exception&) {
    fuzz::require(false, "a triage encodes and decodes");
  }
  return 0;
}
