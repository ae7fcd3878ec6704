#include "KelvoCore/subscription_feed.h"

#include <utility>

namespace kelvo {

std::vector<Envelope> SubscriptionFeed::event(Envelope envelope) {
  early_.push_back(std::move(envelope));
  return held_ ? drain() : std::vector<Envelope>{};
}

std::vector<Envelope> SubscriptionFeed::snapshot(int64_t seq) {
  held_ = seq;
  return drain();
}

std::vector<Envelope> SubscriptionFeed::drain() {
  std::vector<Envelope> ready;
  for (auto& envelope : early_) {
    if (envelope.seq <= *held_) continue;
    held_ = envelope.seq;
    ready.push_back(std::move(envelope));
  }
  early_.clear();
  return ready;
}

}  // namespace kelvo
