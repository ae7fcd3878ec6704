#pragma once
// A failure a user can see carries one English sentence, shown unchanged (the
// daemon sends it back as an `error` reply). Internal faults are bugs and use
// the standard exceptions instead.
#include <stdexcept>
#include <string>

namespace kelvo {

class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string& sentence) : std::runtime_error(sentence) {}
  std::string sentence() const { return what(); }
};

}  // namespace kelvo
