/*
 * Turns agents into marks, lays them out in a column at a fixed step, and joins their labels into
 * the strip's texts. Drawing and hit testing agree because centreY and markAt use the same origin
 * and step.
 */
#include "Orvane/strip/strip_marks.h"

#include <algorithm>
#include <cmath>

namespace orvane::strip {

std::vector<Mark> marksFor(const std::vector<const kelvo::Agent*>& agents) {
  std::vector<Mark> out;
  for (const kelvo::Agent* agent : agents) {
    if (out.size() == kMostMarks) break;
    const kelvo::AgentPhase phase = agent->phase();
    out.push_back({agent->id, phase, agent->title + ", " + std::string(kelvo::label(phase))});
  }
  return out;
}

// An empty strip gets the height of one mark.
int height(size_t marks) { return static_cast<int>(std::max<size_t>(marks, 1)) * kStep + kFirstY; }

int centreY(size_t index) { return kFirstY + kStep * static_cast<int>(index); }

std::optional<size_t> markAt(double y, size_t marks) {
  // With 3 marks, -0.4 rounds to mark 0 and 2.4 to mark 2, while -0.5 and 2.5 round to -1 and 3
  // and hit none.
  const double index = std::round((y - kFirstY) / kStep);  // halves away from zero
  if (index < 0 || index >= static_cast<double>(marks)) return std::nullopt;
  return static_cast<size_t>(index);
}

namespace {
std::string joined(const std::vector<Mark>& marks, std::string_view separator) {
  std::string out;
  for (const Mark& mark : marks) {
    if (!out.empty()) out += separator;
    out += mark.label;
  }
  return out;
}
}  // namespace

std::string toolTip(const std::vector<Mark>& marks) { return joined(marks, "\n"); }

std::string accessibleLabel(const std::vector<Mark>& marks) {
  return marks.empty() ? std::string("No agents") : joined(marks, "; ");
}

}  // namespace orvane::strip
