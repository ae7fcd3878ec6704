#pragma once
// The night stills and where their images and credit lines live.
//  - An image is "<name>.jpg" in the folder "Stills" of the resources (the
//    folder of the executable), or at the top level of the resources.
//  - Credit lines are data: "Stills/credits.txt", one line per still as
//    "<name><TAB><credit line>", so the images and their credits are
//    replaced together. A still with no line shows no credit.
#include <QString>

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
  // The folder beside the running executable.
  StillLibrary();
  explicit StillLibrary(QString resources);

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
