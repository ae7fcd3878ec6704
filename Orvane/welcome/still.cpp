/*
 * Maps stills to their names and finds their images and credit lines on disk. A library settles on
 * its resources folder when constructed, and later lookups read below that folder. Missing files
 * give empty results, not errors.
 */
#include "Orvane/welcome/still.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

namespace orvane {

std::string_view rawValue(Still still) {
  switch (still) {
    case Still::horsehead: return "horsehead";
    case Still::field: return "field";
    case Still::spire: return "spire";
  }
  // Reached only by a value outside the enum.
  return "horsehead";
}

std::optional<Still> stillNamed(std::string_view name) {
  for (Still still : kStills)
    if (rawValue(still) == name) return still;
  return std::nullopt;
}

namespace {

QString nameOf(Still still) { return QString::fromLatin1(rawValue(still).data(), qsizetype(rawValue(still).size())); }

}  // namespace

StillLibrary::StillLibrary()
    : resources_(resourcesAmong(QCoreApplication::applicationDirPath(),
                                QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))) {}

QString StillLibrary::resourcesAmong(const QString& bin, const QStringList& dataFolders) {
  // The installed app's folder first, then where earlier installs put the stills.
  const QString installed = QStringLiteral("com.marlet.orvane"), earlier = QStringLiteral("Orvane");
  QStringList candidates{bin};
  // The name is the outer loop, so every place with the installed name is tried before any with
  // the earlier one. With bin as /usr/bin, the first share folder is /usr/share/com.marlet.orvane.
  for (const QString& name : {installed, earlier}) {
    candidates << QDir::cleanPath(bin + QStringLiteral("/../share/") + name);
    for (const QString& folder : dataFolders) candidates << folder + QLatin1Char('/') + name;
  }
  for (const QString& folder : candidates)
    if (QFileInfo(folder + QStringLiteral("/Stills")).isDir()) return folder;
  return bin;
}

StillLibrary::StillLibrary(QString resources) : resources_(std::move(resources)) {}

QString StillLibrary::imageFile(Still still) const {
  const QString file = nameOf(still) + QStringLiteral(".jpg");
  // The copy in "Stills" wins over one at the top level.
  for (const QString& path : {resources_ + QStringLiteral("/Stills/") + file, resources_ + QLatin1Char('/') + file})
    if (QFileInfo(path).isFile()) return path;
  return {};
}

QString StillLibrary::credit(Still still) const {
  QFile file(resources_ + QStringLiteral("/Stills/credits.txt"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QString wanted = nameOf(still);
  for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
    const qsizetype tab = line.indexOf(QLatin1Char('\t'));
    // Requiring tab > 0 skips lines with no tab (-1) and those with an empty name (0). For
    // "field", a tab and a credit, tab is 5 and the credit starts at 6. Trimming also removes the
    // carriage return of a CRLF file.
    if (tab > 0 && line.left(tab) == wanted) return line.mid(tab + 1).trimmed();
  }
  return {};
}

QString StillLibrary::aboutCredits(const QString& productName) const {
  QStringList lines;
  // Stills without a credit are skipped, leaving no blank line; the heading stays even when none
  // has one.
  for (Still still : kStills)
    if (QString line = credit(still); !line.isEmpty()) lines << line;
  return QStringLiteral("Night stills, graded for ") + productName + QStringLiteral(".\n") +
         lines.join(QLatin1Char('\n'));
}

}  // namespace orvane
