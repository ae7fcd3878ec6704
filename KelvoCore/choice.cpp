#include "KelvoCore/choice.h"

namespace kelvo {

namespace {

// By case index; the two cases with a candidate build their label.
constexpr std::array<std::string_view, std::variant_size_v<Choice>> kFixedLabels = {
    "Allow", "Deny", "Reply", "Done", "Send back", "Wait for reset", "", "", "Cancel"};

}  // namespace

std::string label(const Choice& choice) {
  if (const auto* c = std::get_if<ChoiceSwitchTo>(&choice))
    return "Use " + std::string(shortName(c->_0.harness)) + std::string(kMiddleDot) +
           ModelCatalog::displayName(c->_0.model);
  if (const auto* c = std::get_if<ChoicePayPerToken>(&choice)) return "Pay with " + label(c->_0.billing);
  return std::string(kFixedLabels[choice.index()]);
}

bool isPaid(const Choice& choice) { return std::holds_alternative<ChoicePayPerToken>(choice); }

}  // namespace kelvo
