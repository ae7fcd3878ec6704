#pragma once
// Orders a subscription's envelopes around its snapshot. The daemon registers
// a subscriber and copies its state in one step, then replies with the
// snapshot, so event frames journalled after the copy can arrive before the
// reply. A subscriber keeps those, applies them after the snapshot, and skips
// every envelope whose `seq` is not above the state it holds (duplicates, and
// frames the snapshot already contains).
#include <cstdint>
#include <optional>
#include <vector>

#include "KelvoCore/event.h"

namespace kelvo {

class SubscriptionFeed {
 public:
  // An event frame: the envelopes to apply now, none before the snapshot.
  std::vector<Envelope> event(Envelope envelope);
  // A snapshot at `seq` (also a fresh one): the kept envelopes after it, in
  // arrival order.
  std::vector<Envelope> snapshot(int64_t seq);
  // The seq of the state the subscriber holds; none before the snapshot.
  std::optional<int64_t> held() const { return held_; }

 private:
  std::vector<Envelope> drain();
  std::optional<int64_t> held_;
  std::vector<Envelope> early_;
};

}  // namespace kelvo
