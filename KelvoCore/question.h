#pragma once
// What the inbox asks the user, and what the user answers. A question offers
// at most three numbered options; the limit is applied when a question is
// made, never when one is decoded, so a stored question keeps every option it
// was written with. An answer is held as a `PendingAnswer` until its undo
// window has passed; what each choice then does belongs to the daemon.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KelvoCore/choice.h"
#include "KelvoCore/fields.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/typed_id.h"
#include "KelvoCore/untrusted_text.h"

namespace kelvo {

// An agent tool asks leave to use a tool, named as the tool gave it.
struct QuestionKindPermission {
  std::string tool;
  std::optional<std::string> toolUseID;
  static constexpr auto fields() {
    return std::tuple{field("tool", &QuestionKindPermission::tool),
                      field("toolUseID", &QuestionKindPermission::toolUseID)};
  }
  friend bool operator==(const QuestionKindPermission&, const QuestionKindPermission&) = default;
};
struct QuestionKindPlanCap {
  PlanID plan;
  std::optional<double> resetsAt;
  Overage overage = Overage::unknown;
  static constexpr auto fields() {
    return std::tuple{field("plan", &QuestionKindPlanCap::plan), field("resetsAt", &QuestionKindPlanCap::resetsAt),
                      field("overage", &QuestionKindPlanCap::overage)};
  }
  friend bool operator==(const QuestionKindPlanCap&, const QuestionKindPlanCap&) = default;
};
// The last two kinds carry nothing; the tag keeps them distinct types.
template <int N>
struct QuestionKindCase {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const QuestionKindCase&, const QuestionKindCase&) = default;
};
using QuestionKindAgentAsked = QuestionKindCase<2>;
using QuestionKindProofMissed = QuestionKindCase<3>;

using QuestionKind =
    std::variant<QuestionKindPermission, QuestionKindPlanCap, QuestionKindAgentAsked, QuestionKindProofMissed>;
constexpr std::array<std::string_view, 4> caseNames(Tag<QuestionKind>) {
  return {"permission", "planCap", "agentAsked", "proofMissed"};
}

struct Option {
  int64_t key = 0;  // 1, 2 or 3
  Choice choice;

  std::string label() const { return kelvo::label(choice); }

  static constexpr auto fields() { return std::tuple{field("key", &Option::key), field("choice", &Option::choice)}; }
  friend bool operator==(const Option&, const Option&) = default;
};

struct Question {
  static constexpr size_t maxOptions = 3;
  static constexpr size_t maxIdentifierLength = 48;

  QuestionID id;
  AgentID agent;
  std::optional<TurnID> turn;
  QuestionKind kind;
  UntrustedText detail;
  std::vector<Option> options;  // button order
  double createdAt = 0;
  bool allowsText = false;

  Question() = default;  // for decoding
  // Numbers the first three choices 1, 2, 3; further ones are dropped.
  Question(QuestionID id, AgentID agent, std::optional<TurnID> turn, QuestionKind kind, UntrustedText detail,
           const std::vector<Choice>& choices, bool allowsText, double at);

  // "Allow Bash?", "Claude plan is at its limit", ...
  std::string title() const;
  bool isPermission() const { return std::holds_alternative<QuestionKindPermission>(kind); }
  // The first option with this key; null when there is none.
  const Option* option(int64_t key) const;

  // A tool name reduced to ASCII letters, digits and "_-.:", at most 48
  // characters, "tool" when nothing is left: an agent cannot dress a
  // permission title up as something else. Whole characters are kept or
  // dropped, so a letter with a combining mark goes entirely.
  static std::string safeIdentifier(std::string_view name);

  static constexpr auto fields() {
    return std::tuple{field("id", &Question::id),
                      field("agent", &Question::agent),
                      field("turn", &Question::turn),
                      field("kind", &Question::kind),
                      field("detail", &Question::detail),
                      field("options", &Question::options),
                      field("createdAt", &Question::createdAt),
                      field("allowsText", &Question::allowsText)};
  }
  friend bool operator==(const Question&, const Question&) = default;
};

struct Answer {
  QuestionID question;
  Choice choice;
  std::optional<std::string> text;  // what the user typed, for reply and send back

  static constexpr auto fields() {
    return std::tuple{field("question", &Answer::question), field("choice", &Answer::choice),
                      field("text", &Answer::text)};
  }
  friend bool operator==(const Answer&, const Answer&) = default;
};

struct PendingAnswer {
  Answer answer;
  double dispatchAt = 0;  // the end of the undo window

  static constexpr auto fields() {
    return std::tuple{field("answer", &PendingAnswer::answer), field("dispatchAt", &PendingAnswer::dispatchAt)};
  }
  friend bool operator==(const PendingAnswer&, const PendingAnswer&) = default;
};

}  // namespace kelvo
