#pragma once
// What answering a question asks for. A capped routing plan lists the choices
// of its question, and the inbox shows each choice's `label` on its button;
// `isPaid` marks the one that spends money per token.
#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "KelvoCore/fields.h"
#include "KelvoCore/plans.h"

namespace kelvo {

// The cases without payload share one shape; the tag keeps them distinct types.
template <int N>
struct ChoiceCase {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const ChoiceCase&, const ChoiceCase&) = default;
};
using ChoiceAllowOnce = ChoiceCase<0>;
using ChoiceDeny = ChoiceCase<1>;
using ChoiceReply = ChoiceCase<2>;
using ChoiceMarkDone = ChoiceCase<3>;
using ChoiceSendBack = ChoiceCase<4>;
using ChoiceWait = ChoiceCase<5>;
using ChoiceCancel = ChoiceCase<8>;

struct ChoiceSwitchTo {
  Candidate _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ChoiceSwitchTo::_0)}; }
  friend bool operator==(const ChoiceSwitchTo&, const ChoiceSwitchTo&) = default;
};
struct ChoicePayPerToken {
  Candidate _0;
  static constexpr auto fields() { return std::tuple{field("_0", &ChoicePayPerToken::_0)}; }
  friend bool operator==(const ChoicePayPerToken&, const ChoicePayPerToken&) = default;
};

using Choice = std::variant<ChoiceAllowOnce, ChoiceDeny, ChoiceReply, ChoiceMarkDone, ChoiceSendBack, ChoiceWait,
                            ChoiceSwitchTo, ChoicePayPerToken, ChoiceCancel>;
constexpr std::array<std::string_view, 9> caseNames(Tag<Choice>) {
  return {"allowOnce", "deny", "reply", "markDone", "sendBack", "wait", "switchTo", "payPerToken", "cancel"};
}

// "Use Claude · Sonnet 5.5", "Pay with OpenAI API key", "Allow", ...
std::string label(const Choice& choice);
bool isPaid(const Choice& choice);

}  // namespace kelvo
