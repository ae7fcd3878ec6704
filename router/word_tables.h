#pragma once
// Fixed word tables of the keyword readers (task triage, the rule compiler).
// Tables are constexpr rows over constexpr word arrays; the whole-word
// patterns they need are compiled once, when a reader first runs, and only
// read afterwards, so one set serves every thread.
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/text.h"

namespace kelvo {

// One row of a keyword table: what the words stand for, and the words in
// the order they are tried.
template <class Key>
struct WordRow {
  Key key;
  std::span<const std::string_view> words;
};

// Whole-word patterns, "\b" + the word taken literally + "\b", with ICU's
// Unicode word boundaries.
class WholeWordPatterns {
 public:
  explicit WholeWordPatterns(const std::vector<std::string>& words);

  // Whether `word` (one of the set) stands as a whole word in `text`.
  bool found(std::string_view word, std::string_view text) const;
  bool anyFound(std::span<const std::string_view> words, std::string_view text) const;

 private:
  std::map<std::string, text::Regex, std::less<>> patterns_;
};

}  // namespace kelvo
