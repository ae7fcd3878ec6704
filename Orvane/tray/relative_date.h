#pragma once
// A date relative to now in words, through ICU's relative date formatting in
// the long style with named forms where the language has them: "in 3 hours",
// "tomorrow", "in 2 days", "now". The unit is the largest one that the
// distance fills at least once (seconds up to years), and the count is the
// whole units, as a calendar would count them. English, as the rest of the
// menu.
#include <QString>

namespace orvane {

QString relativeDate(double date, double now);

}  // namespace orvane
