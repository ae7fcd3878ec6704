/*
 * Turns the signed distance between two times in seconds into English words: picks a unit from a
 * table, truncates the count toward zero and lets one shared ICU formatter do the wording.
 */
#include "Orvane/tray/relative_date.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace orvane {
namespace {

struct Unit {
  double seconds;
  URelativeDateTimeUnit unit;
};
// Largest first, as the loop takes the first unit that fits. Months are 30 days and years 365, so
// 360 days ahead count as 12 months.
constexpr Unit kUnits[] = {
    {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH}, {7.0 * 86400, UDAT_REL_UNIT_WEEK},
    {86400, UDAT_REL_UNIT_DAY},          {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
};

const icu::RelativeDateTimeFormatter* formatter() {
  // Made once on the main thread, the only one that formats menus.
  static const std::unique_ptr<icu::RelativeDateTimeFormatter> made = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto f = std::make_unique<icu::RelativeDateTimeFormatter>(icu::Locale::getEnglish(), nullptr, UDAT_STYLE_LONG,
                                                              UDISPCTX_CAPITALIZATION_NONE, status);
    // A failure is kept for the whole run: relativeDate() then returns an empty string each time.
    return U_SUCCESS(status) ? std::move(f) : nullptr;
  }();
  return made.get();
}

}  // namespace

QString relativeDate(double date, double now) {
  const double delta = date - now;
  double count = std::trunc(delta);
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
  for (const Unit& u : kUnits) {
    if (std::fabs(delta) >= u.seconds) {
      // The sign survives: -90000 s is -1.04 days, so -1, "yesterday".
      count = std::trunc(delta / u.seconds);
      unit = u.unit;
      break;
    }
  }
  const icu::RelativeDateTimeFormatter* f = formatter();
  if (!f) return {};
  icu::UnicodeString out;
  UErrorCode status = U_ZERO_ERROR;
  f->format(count, unit, out, status);
  if (U_FAILURE(status)) return {};
  return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

}  // namespace orvane
