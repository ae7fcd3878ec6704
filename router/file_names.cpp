#include "router/file_names.h"

#include <algorithm>

namespace kelvo::FileNames {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The last component as Witness's normalising leaves it; empty when the
// path is.
std::string_view lastComponent(std::string_view path) {
  const auto trimmed = [](char c) { return isSeparator(c) || c == ' '; };
  while (!path.empty() && trimmed(path.back())) path.remove_suffix(1);
  while (!path.empty() && trimmed(path.front())) path.remove_prefix(1);
  const auto slash = std::find_if(path.rbegin(), path.rend(), isSeparator);
  return path.substr(static_cast<size_t>(path.rend() - slash));
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Name::Name(std::string_view named) : last_(lastComponent(named)), ascii_(isASCII(last_)) {}

bool Name::maySame(std::string_view changed) const {
  const std::string_view c = lastComponent(changed);
  if (last_.empty() || c.empty()) return false;
  // Outside ASCII, folding can make unequal bytes equal (the Kelvin sign
  // folds to "k"): only sameFile can tell.
  if (!ascii_ || !isASCII(c)) return true;
  return last_.size() == c.size() &&
         std::equal(c.begin(), c.end(), last_.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

Key keyOf(std::string_view path) {
  const std::string_view last = lastComponent(path);
  if (last.empty()) return {};
  if (!isASCII(last)) return {Key::Kind::any, {}};
  Key key{Key::Kind::folded, std::string(last)};
  for (char& c : key.folded) c = lower(c);
  return key;
}

bool maySame(std::string_view named, std::string_view changed) { return Name(named).maySame(changed); }

}  // namespace kelvo::FileNames
