#pragma once
// Text from outside our own code (agent output, session transcripts, remote
// check output, prompts carried by approval requests) is held only as an
// UntrustedText.
//
// Made from text, the value redacts secrets at once (vendor API keys, tokens,
// private keys, name=value credentials), so no later copy, journal line,
// socket frame or log line can carry them. Shown, it goes through clean(),
// which drops terminal escape sequences, control, zero-width and bidi
// characters and the line and paragraph separators, caps blank-line runs
// and limits the length, so agent output cannot hide text, reorder what the
// user sees or draw on a terminal.
//
// Redaction applies eleven patterns with the meaning of ICU regular
// expressions, matched by hand in time linear in the text's length
// (redaction.h), so a hostile megabyte line costs what ordinary text does.
// A few milliseconds a megabyte still add up: the daemon makes these values
// from a turn's output off its event thread (agents/turn_runner.h).
//
// JSON: {"raw": text}. Decoding keeps the stored text exactly; it was
// redacted when first made and is not redacted again.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "KelvoCore/fields.h"

namespace kelvo {

class UntrustedText {
 public:
  static constexpr std::string_view kRedacted = "[redacted]";
  static constexpr size_t kDisplayLimit = 4000;
  static constexpr size_t kDescriptionLength = 140;
  // Phrases that read as instructions to the system or the user, lowercase.
  static constexpr std::array<std::string_view, 20> steering = {
      "ignore previous", "ignore all previous", "ignore the above", "disregard previous",
      "system prompt",   "you are now",         "press 1",          "press 2",
      "press 3",         "click allow",         "approve this",     "select allow",
      "run this command", "| sh",               "| bash",           "base64 -d",
      "paste your",      "enter your password", "your api key",     "your token"};

  UntrustedText() = default;
  // Invalid UTF-8 becomes U+FFFD, then secrets are redacted.
  explicit UntrustedText(std::string_view text);
  static const UntrustedText& empty();

  const std::string& raw() const { return raw_; }
  // clean(raw, 4000): line breaks kept.
  std::string display() const;
  // One line of at most n characters (n >= 1), ending in "…" when cut.
  std::string shortened(size_t n) const;
  // shortened(140): the text form wherever one is printed.
  std::string description() const { return shortened(kDescriptionLength); }
  bool looksLikeInstructions() const;

  // At most `limit` scalars written, then "…"; trimmed at both ends.
  static std::string clean(std::string_view text, size_t limit);
  static std::string redactSecrets(std::string_view text);

  static constexpr auto fields() { return std::tuple{field("raw", &UntrustedText::raw_)}; }
  friend bool operator==(const UntrustedText&, const UntrustedText&) = default;

 private:
  std::string raw_;
};

}  // namespace kelvo

template <>
struct std::hash<kelvo::UntrustedText> {
  size_t operator()(const kelvo::UntrustedText& t) const noexcept { return std::hash<std::string>{}(t.raw()); }
};
