#include "KelvoCore/routing_rules.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>

namespace kelvo {

namespace {

// Turkic languages fold dotted and dotless I differently from everyone else.
uint32_t foldOptions() {
  const char* language = icu::Locale::getDefault().getLanguage();
  const bool turkic = std::strcmp(language, "tr") == 0 || std::strcmp(language, "az") == 0;
  return turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
}

icu::UnicodeString normalized(const icu::UnicodeString& s, const icu::Normalizer2* form) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = form->normalize(s, status);
  return U_SUCCESS(status) ? out : s;
}

// Caseless and composed on both sides: decomposed and precomposed accents
// compare equal, and a match never ends inside an accented letter ("e" is
// not found in "é"). Composing before folding keeps the Turkish dotted
// capital I whole, so it folds to i rather than to dotless i and a dot.
icu::UnicodeString caseless(std::string_view text, uint32_t options) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (U_FAILURE(status)) return u.foldCase(options);
  return normalized(normalized(u, nfc).foldCase(options), nfc);
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  const uint32_t options = foldOptions();
  const icu::UnicodeString part = caseless(needle, options);
  // Every text contains the empty text (ICU's indexOf answers -1 for it).
  return part.isEmpty() || caseless(haystack, options).indexOf(part) >= 0;
}

}  // namespace

bool RuleCondition::isAlways() const {
  return kinds.empty() && !workspaceContains && textContains.empty() && !minDifficulty && !maxDifficulty && !risky;
}

bool RuleCondition::matches(std::string_view text, const std::optional<std::string>& workspace,
                            const Triage& triage) const {
  if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), triage.kind) == kinds.end()) return false;
  if (workspaceContains && (!workspace || !containsIgnoringCase(*workspace, *workspaceContains))) return false;
  if (!textContains.empty() &&
      std::none_of(textContains.begin(), textContains.end(),
                   [&](const std::string& entry) { return containsIgnoringCase(text, entry); }))
    return false;
  if (minDifficulty && triage.difficulty < *minDifficulty) return false;
  if (maxDifficulty && triage.difficulty > *maxDifficulty) return false;
  if (risky && *risky != triage.risky) return false;
  return true;
}

}  // namespace kelvo
