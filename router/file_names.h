#pragma once
// A quick first test for Witness::sameFile, which case-folds whole paths and
// so allocates for every pair. Every rule of sameFile ends in the two paths'
// last components (after its normalising: "\\" read as "/", "/" and spaces
// trimmed at both ends) being equal ignoring case. For two last components
// in plain ASCII that is a byte comparison; anything else is left to
// sameFile.
#include <string>
#include <string_view>

namespace kelvo::FileNames {

// The same test as a key to file paths under: two paths may be the same
// file exactly when their keys meet. A `folded` key (the ASCII last
// component, lowered) meets an equal one, `any` (a last component outside
// ASCII) meets every key but `none`, and `none` (an empty last component)
// meets nothing.
struct Key {
  enum class Kind { none, any, folded };
  Kind kind = Kind::none;
  std::string folded;
  friend bool operator==(const Key&, const Key&) = default;
};
Key keyOf(std::string_view path);

// False only when Witness::sameFile(named, changed) is false.
bool maySame(std::string_view named, std::string_view changed);

// The same test against one name, whose last component is found once.
class Name {
 public:
  explicit Name(std::string_view named);
  bool maySame(std::string_view changed) const;

 private:
  std::string_view last_;
  bool ascii_ = false;
};

}  // namespace kelvo::FileNames
