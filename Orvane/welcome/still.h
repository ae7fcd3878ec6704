#pragma once
// The night stills and where their images and credit lines live.
//  - An image is "<name>.jpg" in the folder "Stills" of the resources, or at
//    the top level of the resources. The resources are the folder of the
//    executable in a build, and the app's data folder once installed:
//    "share/com.marlet.orvane" beside "bin", or "com.marlet.orvane" in a
//    data folder of the desktop, where packagers put shared data. Not
//    "Orvane": with the prefix ~/.local that is the daemon's private data
//    folder; earlier installs put the stills there, still read after.
//  - Credit lines are data: "Stills/credits.txt", one line per still as
//    "<name><TAB><credit line>", so the images and their credits are
//    replaced together. A still with no line shows no credit.
#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>

namespace orvane {

enum class Still { horsehead, field, spire };

inline constexpr Still kStills[] = {Still::horsehead, Still::field, Still::spire};

std::string_view rawValue(Still still);
// None for any other text.
std::optional<Still> stillNamed(std::string_view name);

class StillLibrary {
 public:
  // The first folder of `resourcesAmong` for the running executable.
  StillLibrary();
  explicit StillLibrary(QString resources);

  // The first folder that holds "Stills": the executable's own folder
  // `bin`, then "../share/com.marlet.orvane" from it, then
  // "com.marlet.orvane" in each of `dataFolders` (the desktop's,
  // XDG_DATA_HOME and XDG_DATA_DIRS), then the same with "Orvane"; `bin`
  // when none does.
  static QString resourcesAmong(const QString& bin, const QStringList& dataFolders);

  const QString& resources() const { return resources_; }
  // The image file, or empty when neither place holds one.
  QString imageFile(Still still) const;
  // As written in the credits file; empty when it has no line for the still.
  QString credit(Still still) const;
  // The about box's credits: a heading and the lines of the three stills.
  QString aboutCredits(const QString& productName) const;

 private:
  QString resources_;
};

}  // namespace orvane
