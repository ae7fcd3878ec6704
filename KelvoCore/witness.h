#pragma once
// The claimed-file witness: when a turn ends well, the file names the prompt
// asked to edit and the names the agent's summary claims to have changed are
// checked against the files the turn really changed. Plain text analysis, no
// file system access. Every collected list holds at most 8 names; the user
// and agent sentences name at most 6 (the rest as "and N more").
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "KelvoCore/fields.h"

namespace kelvo {

enum class WitnessVerdict { confirmed, missed, uncheckable };

inline constexpr EnumName<WitnessVerdict> kWitnessVerdictNames[] = {
    {WitnessVerdict::confirmed, "confirmed"},
    {WitnessVerdict::missed, "missed"},
    {WitnessVerdict::uncheckable, "uncheckable"}};
constexpr auto enumNames(WitnessVerdict) { return std::span(kWitnessVerdictNames); }

struct Witness {
  static constexpr size_t kMaxNames = 8;
  static constexpr std::string_view followUpPrefix = "The files named last time were not edited:";

  WitnessVerdict verdict = WitnessVerdict::uncheckable;
  std::vector<std::string> missed;  // named or claimed, not changed; in collection order

  static Witness check(std::string_view ask, std::string_view summary, const std::vector<std::string>& filesChanged);
  // At most 8 file names found in the text: backtick spans first, then names in the prose.
  static std::vector<std::string> paths(std::string_view text);
  static bool sameFile(std::string_view named, std::string_view changed);
  // Sentences for a non-empty list: one for the user, one prompting the agent.
  static std::string fact(const std::vector<std::string>& missed);
  static std::string followUp(const std::vector<std::string>& missed);
  static bool isFollowUp(std::string_view prompt) { return prompt.starts_with(followUpPrefix); }

  // "files match", "named files were not edited", or none when uncheckable.
  std::optional<std::string_view> line() const;

  static constexpr auto fields() { return std::tuple{field("verdict", &Witness::verdict), field("missed", &Witness::missed)}; }
  friend bool operator==(const Witness&, const Witness&) = default;
};

}  // namespace kelvo
