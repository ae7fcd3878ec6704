// The painted status icon, read back pixel by pixel: the slashes always,
// the accent badge only with a count, and a count that changes only the
// badge.
#include "Orvane/tray/status_icon.h"

#include <gtest/gtest.h>

#include "Orvane/theme/theme.h"

namespace orvane {
namespace {

bool near(QRgb pixel, QColor color, int tolerance = 40) {
  return qAlpha(pixel) > 200 && std::abs(qRed(pixel) - color.red()) <= tolerance &&
         std::abs(qGreen(pixel) - color.green()) <= tolerance && std::abs(qBlue(pixel) - color.blue()) <= tolerance;
}

int count(const QImage& image, const std::function<bool(QRgb)>& test, QRect area = {}) {
  if (area.isNull()) area = image.rect();
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += test(image.pixel(x, y)) ? 1 : 0;
  return n;
}

const QColor kAccent = Accent::bright.resolve(false);
const auto isAccent = [](QRgb p) { return near(p, kAccent); };
const auto isInk = [](QRgb p) { return near(p, QColor(0xF4, 0xF4, 0xF4)); };

TEST(StatusIcon, SlashesAloneWithoutACountAndABadgeWithOne) {
  for (int size : {22, 64}) {
    const QImage none = paintStatusIcon(0, size);
    const QImage three = paintStatusIcon(3, size);
    ASSERT_EQ(none.size(), QSize(size, size));
    EXPECT_EQ(qAlpha(none.pixel(0, 0)), 0) << "transparent ground";
    EXPECT_GT(count(none, isInk), size) << size;
    EXPECT_EQ(count(none, isAccent), 0) << size;
    EXPECT_GT(count(three, isInk), size / 2) << size;
    const QRect badge = statusBadgeRect(size, 1).toAlignedRect();
    EXPECT_GT(count(three, isAccent, badge), badge.width() * badge.height() / 4) << size;
    EXPECT_EQ(count(three, isAccent, QRect(0, 0, size / 3, size / 3)), 0) << "the badge stays in its corner";
  }
}

TEST(StatusIcon, ANewCountRepaintsOnlyTheBadge) {
  const int size = 64;
  const QImage three = paintStatusIcon(3, size);
  const QImage four = paintStatusIcon(4, size);
  const QRect badge = statusBadgeRect(size, 1).toAlignedRect().adjusted(-2, -2, 2, 2);
  int changed = 0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (three.pixel(x, y) != four.pixel(x, y)) {
        ++changed;
        EXPECT_TRUE(badge.contains(x, y)) << x << "," << y;
      }
  EXPECT_GT(changed, 10);
  // More digits widen the badge to the left.
  EXPECT_LT(statusBadgeRect(size, 2).left(), statusBadgeRect(size, 1).left());
  EXPECT_GE(statusBadgeRect(size, 9).left(), 0);
}

}  // namespace
}  // namespace orvane
