// Writes the night stills and their credit lines into one folder:
//   still_render_tool <folder> [pixels]
// Run by the build; the output depends on nothing but this program.
#include <QDir>
#include <QFile>
#include <QImageWriter>

#include <cstdio>
#include <cstdlib>

#include "Orvane/welcome/still_render.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: still_render_tool <folder> [pixels]\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const int pixels = argc == 3 ? std::atoi(argv[2]) : orvane::kStillPixels;
  if (pixels < 16 || pixels > 8192) return 2;
  if (!QDir().mkpath(folder)) return 1;
  for (orvane::Still still : orvane::kStills) {
    const auto name = orvane::rawValue(still);
    QImageWriter writer(folder + QLatin1Char('/') + QString::fromLatin1(name.data(), qsizetype(name.size())) +
                        QStringLiteral(".jpg"), "jpg");
    writer.setQuality(92);
    if (!writer.write(orvane::renderStill(still, pixels))) {
      std::fprintf(stderr, "still_render_tool: %s\n", qPrintable(writer.errorString()));
      return 1;
    }
  }
  return 0;
}
