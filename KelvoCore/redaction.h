#pragma once
// The secret redaction behind UntrustedText, linear in the length of the
// text whatever it holds.
//
// Eleven patterns, each with the meaning of an ICU regular expression
// (written out beside its matcher in redaction.cpp), applied in order, each
// to the output of the one before. A backtracking engine runs some of them
// in quadratic time on hostile text (a long word made of keywords, a long
// label after a PEM boundary); here each pattern is matched by hand, in one
// forward pass over candidate positions that never looks at a character
// more than a fixed number of times. Character classes, \b, \w, \s and the
// case-insensitive keywords keep ICU's meaning, non-ASCII included (its
// character sets and properties answer for non-ASCII characters), so the
// result is what ICU's replaceAll gives, only without a work limit to reach.
#include <string>
#include <string_view>

namespace kelvo::redaction {

// Redacts `text`, valid UTF-8, in place; false when no pattern matched.
bool redact(std::string& text);

}  // namespace kelvo::redaction
