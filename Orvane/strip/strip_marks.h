#pragma once
// The heads-up strip's marks and geometry, without a window: one mark per
// agent (at most 14, in display order), 18 px apart down a 22 px column.
//  - Height for n marks: max(n, 1) * 18 + 12; mark i is centred at
//    (11, 12 + 18 i) from the strip's top.
//  - A click at y picks the mark at round((y - 12) / 18), halves away from
//    zero; an index outside the marks picks none.
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/agent.h"

namespace orvane::strip {

inline constexpr int kWidth = 22;
inline constexpr int kCentreX = 11;
inline constexpr int kFirstY = 12;
inline constexpr int kStep = 18;
inline constexpr size_t kMostMarks = 14;

struct Mark {
  kelvo::AgentID id;
  kelvo::AgentPhase phase = kelvo::AgentPhase::idle;
  std::string label;  // the title, ", " and the phase word
  friend bool operator==(const Mark&, const Mark&) = default;
};

std::vector<Mark> marksFor(const std::vector<const kelvo::Agent*>& agents);
int height(size_t marks);
int centreY(size_t index);
std::optional<size_t> markAt(double y, size_t marks);
// The tool tip's lines and the accessibility label ("No agents" when empty).
std::string toolTip(const std::vector<Mark>& marks);
std::string accessibleLabel(const std::vector<Mark>& marks);

}  // namespace orvane::strip
