#include "KelvoCore/question.h"

#include <algorithm>

#include "KelvoCore/text.h"

namespace kelvo {

namespace {

bool isIdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

}  // namespace

Question::Question(QuestionID id, AgentID agent, std::optional<TurnID> turn, QuestionKind kind, UntrustedText detail,
                   const std::vector<Choice>& choices, bool allowsText, double at)
    : id(std::move(id)), agent(std::move(agent)), turn(std::move(turn)), kind(std::move(kind)),
      detail(std::move(detail)), createdAt(at), allowsText(allowsText) {
  const size_t count = std::min(maxOptions, choices.size());
  for (size_t i = 0; i < count; ++i) options.push_back(Option{static_cast<int64_t>(i + 1), choices[i]});
}

std::string Question::title() const {
  if (const auto* p = std::get_if<QuestionKindPermission>(&kind)) return "Allow " + safeIdentifier(p->tool) + "?";
  if (const auto* c = std::get_if<QuestionKindPlanCap>(&kind)) return c->plan.name + " is at its limit";
  if (std::holds_alternative<QuestionKindAgentAsked>(kind)) return "Agent is asking";
  return "Named files were not edited";
}

const Option* Question::option(int64_t key) const {
  auto it = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.key == key; });
  return it == options.end() ? nullptr : &*it;
}

std::string Question::safeIdentifier(std::string_view name) {
  std::string out;
  text::forEachCharacter(name, [&](std::string_view character) {
    if (character.size() == 1 && isIdentifierByte(character[0])) out += character[0];
    return out.size() < maxIdentifierLength;
  });
  return out.empty() ? "tool" : out;
}

}  // namespace kelvo
