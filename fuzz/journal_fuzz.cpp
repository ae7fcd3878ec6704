// A journal file as a crash, a full disk or another program may have left
// it. Reading never fails; opening keeps every envelope a read finds except
// one on a torn last line; numbering continues after the largest number
// read; and an append after all that reads back as the file's last envelope.
#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include "KelvoCore/journal.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content = fuzz::bytes(data, size);
  const auto path = fuzz::writeScratch("journal.jsonl", content);
  const std::vector<Envelope> read = Journal::read(path);

  std::vector<Envelope> opened;
  Journal journal(path, [&](Envelope&& e) { opened.push_back(std::move(e)); });
  const bool torn = !content.empty() && content.back() != '\n';
  fuzz::require(opened.size() == read.size() || (torn && opened.size() + 1 == read.size()),
                "opening loses at most the torn line");
  fuzz::require(std::equal(opened.begin(), opened.end(), read.begin()), "opening reads what a read does");

  int64_t largest = 0;
  for (const auto& e : opened) largest = std::max(largest, e.seq);
  fuzz::require(journal.lastSeq() == largest, "numbering continues after the largest number");

  Envelope appended;
  try {
    appended = journal.append(EventAgentSeen{AgentID("agent")}, 1.5);
  } catch (const std::system_error&) {
    fuzz::require(largest == std::numeric_limits<int64_t>::max(), "an append fails only when numbers are used up");
    return 0;
  }
  fuzz::require(appended.seq == largest + 1, "an append takes the next number");
  const std::vector<Envelope> after = Journal::read(path);
  fuzz::require(after.size() == opened.size() + 1, "an append adds one envelope");
  fuzz::require(after.back() == appended, "the appended envelope reads back last");
  return 0;
}
