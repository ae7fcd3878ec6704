// The painted status icon, read back pixel by pixel: the slashes always,
// the accent badge only with a count, and a count that changes only the
// badge.
#include "Orvane/tray/status_icon.h"

#include <QDir>
#include <QPainter>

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

// At the sizes tray hosts ask for, a count must not shrink the slashes to a
// faint mark: outside the badge they keep at least half the ink they have
// alone, and they still stand most of the icon's height.
// A sheet of every size and count on a light and a dark panel goes to the
// artifacts, for the eye.
TEST(StatusIcon, TheSlashesStayBoldBesideTheBadgeAtTraySizes) {
  const std::vector<int64_t> counts = {0, 1, 3, 12, 99};
  const std::vector<int> sizes = {16, 22, 32};
  QImage sheet(static_cast<int>(counts.size()) * 40, static_cast<int>(sizes.size()) * 80, QImage::Format_ARGB32);
  sheet.fill(Qt::white);
  QPainter painter(&sheet);
  painter.fillRect(0, sheet.height() / 2, sheet.width(), sheet.height() / 2, QColor(0x30, 0x30, 0x30));
  for (size_t row = 0; row < sizes.size(); ++row) {
    const int size = sizes[row];
    const int alone = count(paintStatusIcon(0, size), isInk);
    for (size_t column = 0; column < counts.size(); ++column) {
      const QImage icon = paintStatusIcon(counts[column], size);
      const QRect badge = counts[column] == 0 ? QRect()
                                              : statusBadgeRect(size, static_cast<int>(QString::number(counts[column]).size()))
                                                    .toAlignedRect()
                                                    .adjusted(-2, -2, 2, 2);
      int ink = 0, top = size, bottom = -1;
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
          if (!badge.contains(x, y) && isInk(icon.pixel(x, y))) {
            ++ink;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
          }
      EXPECT_GE(ink * 2, alone) << size << " px with " << counts[column];
      EXPECT_GE((bottom - top + 1) * 10, size * 7) << size << " px with " << counts[column];
      for (int half = 0; half < 2; ++half)
        painter.drawImage(static_cast<int>(column) * 40 + 4, half * sheet.height() / 2 + static_cast<int>(row) * 40 + 4,
                          icon);
    }
  }
  painter.end();
  QDir().mkpath(ARTIFACT_DIR);
  sheet.scaled(sheet.size() * 3, Qt::IgnoreAspectRatio, Qt::FastTransformation).save(ARTIFACT_DIR "/tray-icons.png");
}

}  // namespace
}  // namespace orvane
