#pragma once
// WCAG's contrast ratio of two opaque colours, for tests that read what a
// screen shows: 3 is the least for a control's edge, 4.5 for text.
#include <QColor>

#include <algorithm>
#include <cmath>

namespace orvane::testing {

inline double contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

}  // namespace orvane::testing
