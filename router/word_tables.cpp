#include "router/word_tables.h"

#include <algorithm>
#include <stdexcept>

namespace kelvo {

WholeWordPatterns::WholeWordPatterns(const std::vector<std::string>& words) {
  for (const std::string& w : words)
    if (!patterns_.contains(w)) patterns_.emplace(w, text::Regex("\\b" + text::Regex::escaped(w) + "\\b"));
}

bool WholeWordPatterns::found(std::string_view word, std::string_view text) const {
  auto it = patterns_.find(word);
  if (it == patterns_.end()) throw std::logic_error("no whole-word pattern for \"" + std::string(word) + "\"");
  return it->second.search(text);
}

bool WholeWordPatterns::anyFound(std::span<const std::string_view> words, std::string_view text) const {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return found(w, text); });
}

}  // namespace kelvo
