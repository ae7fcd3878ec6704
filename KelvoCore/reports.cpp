#include "KelvoCore/reports.h"

#include <functional>
#include <type_traits>
#include <variant>

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

// Walks a value the way the JSON layer does (records by their field lists,
// tagged unions by case index and payload), so a record's hash follows its
// fields without a hand-written list that could fall behind.
class Hasher {
 public:
  size_t value() const { return seed_; }

  template <class T>
  void add(const T& v) {
    if constexpr (json::IsOptional<T>::value) {
      mix(v.has_value());
      if (v) add(*v);
    } else if constexpr (json::IsVector<T>::value) {
      mix(v.size());
      for (const auto& e : v) add(e);
    } else if constexpr (json::IsVariant<T>::value) {
      mix(v.index());
      std::visit([&](const auto& c) { this->add(c); }, v);
    } else if constexpr (json::Record<T>) {
      std::apply([&](const auto&... f) { (add(v.*(f.member)), ...); }, T::fields());
    } else {
      mix(std::hash<T>{}(v));
    }
  }

 private:
  void mix(size_t h) { seed_ ^= h + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }
  size_t seed_ = 0;
};

template <class T>
size_t hashOf(const T& v) {
  Hasher h;
  h.add(v);
  return h.value();
}

}  // namespace

std::string DiscoveredSession::id() const { return std::string(json::rawName(harness)) + ":" + ref; }

}  // namespace kelvo

#define KELVO_REPORT_HASH(T) \
  size_t std::hash<T>::operator()(const T& value) const noexcept { return kelvo::hashOf(value); }
KELVO_REPORT_HASH(kelvo::PermissionAsk)
KELVO_REPORT_HASH(kelvo::PermissionVerdict)
KELVO_REPORT_HASH(kelvo::DiscoveredSession)
KELVO_REPORT_HASH(kelvo::HarnessStatus)
KELVO_REPORT_HASH(kelvo::ServerReport)
KELVO_REPORT_HASH(kelvo::DoctorReport)
KELVO_REPORT_HASH(kelvo::WeekReportRow)
KELVO_REPORT_HASH(kelvo::WeekReport)
#undef KELVO_REPORT_HASH
