#pragma once
// The four small vocabularies routing speaks: who makes and bills a model
// (`Provider`), which agent tool runs a turn (`Harness`), how hard it thinks
// (`Effort`) and how strong a model is (`Tier`). Each is a plain enum whose
// constexpr table holds the raw value the JSON layer codes and what the case
// shows the user, so every lookup is an index into a table built at compile
// time. Raw values are exact and case-sensitive ("claude-code", not
// "claude"). `Tier` is coded as the integer 1 to 4, not as text; 0 is no tier.
#include <optional>
#include <span>
#include <string_view>

#include "KelvoCore/enum_table.h"
#include "KelvoCore/fields.h"

namespace kelvo {

enum class Provider { anthropic, openai, cursor, github, google, xai, openrouter, ollama, ombrel };

// Host names only (no scheme, port or path): what the provider's tools and
// APIs talk to.
namespace provider_hosts {
inline constexpr std::string_view anthropic[] = {"api.anthropic.com"};
inline constexpr std::string_view openai[] = {"api.openai.com", "chatgpt.com", "ab.chatgpt.com", "auth.openai.com"};
inline constexpr std::string_view cursor[] = {"api2.cursor.sh", "api3.cursor.sh", "api4.cursor.sh"};
inline constexpr std::string_view github[] = {"api.githubcopilot.com", "api.github.com",
                                              "copilot-proxy.githubusercontent.com"};
inline constexpr std::string_view google[] = {"generativelanguage.googleapis.com"};
inline constexpr std::string_view xai[] = {"api.x.ai", "grok.com", "accounts.x.ai"};
inline constexpr std::string_view openrouter[] = {"openrouter.ai"};
inline constexpr std::string_view ollama[] = {"127.0.0.1", "localhost"};
inline constexpr std::string_view ombrel[] = {"ombrel.com", "api.ombrel.com"};
}  // namespace provider_hosts

struct ProviderRow {
  Provider value;
  std::string_view name;
  std::string_view displayName;
  std::span<const std::string_view> hosts;
};

inline constexpr ProviderRow kProviderRows[] = {
    {Provider::anthropic, "anthropic", "Anthropic", provider_hosts::anthropic},
    {Provider::openai, "openai", "OpenAI", provider_hosts::openai},
    {Provider::cursor, "cursor", "Cursor", provider_hosts::cursor},
    {Provider::github, "github", "GitHub", provider_hosts::github},
    {Provider::google, "google", "Google", provider_hosts::google},
    {Provider::xai, "xai", "xAI", provider_hosts::xai},
    {Provider::openrouter, "openrouter", "OpenRouter", provider_hosts::openrouter},
    {Provider::ollama, "ollama", "Ollama", provider_hosts::ollama},
    {Provider::ombrel, "ombrel", "Ombrel", provider_hosts::ombrel},
};
constexpr auto enumNames(Provider) { return std::span(kProviderRows); }

constexpr std::string_view displayName(Provider p) { return rowOf(p).displayName; }
constexpr std::span<const std::string_view> hosts(Provider p) { return rowOf(p).hosts; }

// The environment variable through which a provider's API key reaches an
// agent tool (opencode reads each provider's key from its own variable).
constexpr std::string_view keyVariable(Provider p) {
  switch (p) {
    case Provider::anthropic: return "ANTHROPIC_API_KEY";
    case Provider::openai: return "OPENAI_API_KEY";
    case Provider::cursor: return "CURSOR_API_KEY";
    case Provider::github: return "GITHUB_TOKEN";
    case Provider::google: return "GEMINI_API_KEY";
    case Provider::xai: return "XAI_API_KEY";
    case Provider::openrouter: return "OPENROUTER_API_KEY";
    case Provider::ollama: return "OLLAMA_HOST";
    case Provider::ombrel: return "OMBREL_API_KEY";
  }
  return {};
}

enum class Harness { claudeCode, codex, cursor, opencode, copilot, grok, ombrel };

struct HarnessRow {
  Harness value;
  std::string_view name;
  std::string_view displayName;
  std::string_view shortName;  // the word used inside sentences of the routing trace
  bool isCloud;                // runs off this computer: left out in privacy mode
  bool fragile;                // scored lower by the router
};

inline constexpr HarnessRow kHarnessRows[] = {
    {Harness::claudeCode, "claude-code", "Claude Code", "Claude", false, false},
    {Harness::codex, "codex", "Codex", "Codex", false, false},
    {Harness::cursor, "cursor", "Cursor", "Cursor", false, true},
    {Harness::opencode, "opencode", "opencode", "opencode", false, true},
    {Harness::copilot, "copilot", "Copilot", "Copilot", false, true},
    {Harness::grok, "grok", "Grok", "Grok", true, false},
    {Harness::ombrel, "ombrel", "Ombrel", "Ombrel", true, false},
};
constexpr auto enumNames(Harness) { return std::span(kHarnessRows); }

constexpr std::string_view displayName(Harness h) { return rowOf(h).displayName; }
constexpr std::string_view shortName(Harness h) { return rowOf(h).shortName; }
constexpr bool isCloud(Harness h) { return rowOf(h).isCloud; }
constexpr bool fragile(Harness h) { return rowOf(h).fragile; }

// Ordered by declaration: the built-in comparisons of the enum are the order.
enum class Effort { low, medium, high, xhigh, max };

inline constexpr EnumName<Effort> kEffortNames[] = {
    {Effort::low, "low"}, {Effort::medium, "medium"}, {Effort::high, "high"},
    {Effort::xhigh, "xhigh"}, {Effort::max, "max"},
};
constexpr auto enumNames(Effort) { return std::span(kEffortNames); }

// The neighbouring case, clamped at the ends.
constexpr Effort raised(Effort e) { return e == Effort::max ? e : static_cast<Effort>(static_cast<int>(e) + 1); }
constexpr Effort lowered(Effort e) { return e == Effort::low ? e : static_cast<Effort>(static_cast<int>(e) - 1); }

// Raw values start at 1; the enum's comparisons order by them.
enum class Tier { economy = 1, standard = 2, strong = 3, frontier = 4 };

struct TierRow {
  Tier value;
  long long raw;
  std::string_view label;
};

inline constexpr TierRow kTierRows[] = {
    {Tier::economy, 1, "economy"},
    {Tier::standard, 2, "standard"},
    {Tier::strong, 3, "strong"},
    {Tier::frontier, 4, "frontier"},
};
constexpr auto enumInts(Tier) { return std::span(kTierRows); }

constexpr int rawValue(Tier t) { return static_cast<int>(t); }
constexpr std::string_view label(Tier t) { return rowOf(t).label; }
constexpr Tier raised(Tier t) { return t == Tier::frontier ? t : static_cast<Tier>(rawValue(t) + 1); }
constexpr Tier lowered(Tier t) { return t == Tier::economy ? t : static_cast<Tier>(rawValue(t) - 1); }

// Accepts 1 to 4 only.
constexpr std::optional<Tier> tierFromRaw(long long raw) {
  for (const auto& row : kTierRows)
    if (row.raw == raw) return row.value;
  return std::nullopt;
}

}  // namespace kelvo
