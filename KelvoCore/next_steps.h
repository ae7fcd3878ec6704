#pragma once
// Offered next steps: agents often end a reply with a short list of things
// they could do next, or with one offer ("If you want, I can ..."). At most
// two such steps are taken from the final text as short capitalised
// sentences the inbox can offer as follow-up prompts. Conservative: text that
// reads like an injection attempt yields nothing, and steps outside 4 to 140
// characters are dropped.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class UntrustedText;

struct NextSteps {
  static constexpr size_t limit = 2;

  static std::vector<std::string> from(const UntrustedText& text);
  // The content of a bulleted ("- ", "* ", "• ") or numbered ("1." "2)") line.
  static std::optional<std::string> listItem(std::string_view line);
  // What an offer sentence offers, without its opener.
  static std::optional<std::string> offer(std::string_view sentence);
};

}  // namespace kelvo
