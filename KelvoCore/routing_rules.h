#pragma once
// A routing rule the user wrote as one plain sentence, compiled to a
// condition and actions. Every empty or absent part of a condition places no
// restriction. Folder and text tests ignore case by the user's locale (ICU
// default locale, so a Turkish user's "I" folds to dotless i), on full case
// folding: "STRASSE" contains "straße".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KelvoCore/fields.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/routing_vocabulary.h"
#include "KelvoCore/typed_id.h"

namespace kelvo {

struct RuleCondition {
  std::vector<TaskKind> kinds;                   // the triage kind is one of these
  std::optional<std::string> workspaceContains;  // the ask's folder contains it
  std::vector<std::string> textContains;         // the ask's text contains one of them
  std::optional<int64_t> minDifficulty;
  std::optional<int64_t> maxDifficulty;
  std::optional<bool> risky;

  bool isAlways() const;
  bool matches(std::string_view text, const std::optional<std::string>& workspace, const Triage& triage) const;

  static constexpr auto fields() {
    return std::tuple{field("kinds", &RuleCondition::kinds),
                      field("workspaceContains", &RuleCondition::workspaceContains),
                      field("textContains", &RuleCondition::textContains),
                      field("minDifficulty", &RuleCondition::minDifficulty),
                      field("maxDifficulty", &RuleCondition::maxDifficulty),
                      field("risky", &RuleCondition::risky)};
  }
  friend bool operator==(const RuleCondition&, const RuleCondition&) = default;
};

// Every action carries one unlabelled payload; the case index tells them
// apart where the payload types repeat.
template <int N, class P>
struct RuleActionCase {
  P _0{};
  static constexpr auto fields() { return std::tuple{field("_0", &RuleActionCase::_0)}; }
  friend bool operator==(const RuleActionCase&, const RuleActionCase&) = default;
};
using RulePrefer = RuleActionCase<0, Harness>;
using RuleAvoid = RuleActionCase<1, Harness>;
using RuleRequire = RuleActionCase<2, Harness>;
using RuleUseModel = RuleActionCase<3, ModelID>;
using RuleMinTier = RuleActionCase<4, Tier>;
using RuleMaxTier = RuleActionCase<5, Tier>;
using RuleEffort = RuleActionCase<6, Effort>;

using RuleAction = std::variant<RulePrefer, RuleAvoid, RuleRequire, RuleUseModel, RuleMinTier, RuleMaxTier, RuleEffort>;
constexpr std::array<std::string_view, 7> caseNames(Tag<RuleAction>) {
  return {"prefer", "avoid", "require", "useModel", "minTier", "maxTier", "effort"};
}

struct Rule {
  std::string id;      // stable for equal source lines
  std::string source;  // the line as written, trimmed
  RuleCondition when;
  std::vector<RuleAction> then;  // never empty once compiled

  static constexpr auto fields() {
    return std::tuple{field("id", &Rule::id), field("source", &Rule::source), field("when", &Rule::when),
                      field("then", &Rule::then)};
  }
  friend bool operator==(const Rule&, const Rule&) = default;
};

}  // namespace kelvo
