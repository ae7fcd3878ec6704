#pragma once
// The user's whole configuration as one value. The daemon owns it and
// replaces it whole; the app edits a copy and sends it back. It travels in the
// journal, snapshots and frames, so its decoding is tolerant: a key that is
// missing or null takes its default, and a journal written before a field
// existed still loads. A present value of the wrong type still fails the
// whole record. The record checks no bounds; whoever accepts one from
// outside does.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/enum_table.h"
#include "KelvoCore/fields.h"
#include "KelvoCore/json_value.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/routing_rules.h"
#include "KelvoCore/server.h"

namespace kelvo {

// The shortcut that opens the ask panel. Key code and modifiers keep the
// values of the original key tables (49 the space bar, 2048 the Alt/Option
// modifier); the app maps them to the desktop's own codes.
struct HotKey {
  uint32_t keyCode = 49;
  uint32_t modifiers = 2048;
  std::string display = "Alt+Space";

  static const HotKey& defaults();

  static constexpr auto fields() {
    return std::tuple{field("keyCode", &HotKey::keyCode), field("modifiers", &HotKey::modifiers),
                      field("display", &HotKey::display)};
  }
  friend bool operator==(const HotKey&, const HotKey&) = default;
};

// How boldly the router trades cost against strength.
enum class Strategy { thrifty, balanced, best };

struct StrategyRow {
  Strategy value;
  std::string_view name;
  std::string_view label;
};
inline constexpr StrategyRow kStrategyRows[] = {
    {Strategy::thrifty, "thrifty", "Thrifty"},
    {Strategy::balanced, "balanced", "Balanced"},
    {Strategy::best, "best", "Best"},
};
constexpr auto enumNames(Strategy) { return std::span(kStrategyRows); }
constexpr std::string_view label(Strategy s) { return rowOf(s).label; }

struct Settings {
  bool privacyMode = false;  // agents stay on this computer
  std::string rulesText;     // the user's routing rules, one sentence a line
  std::vector<Rule> rules;   // compiled from rulesText
  std::vector<Harness> disabledHarnesses;
  std::vector<Provider> apiKeyProviders;  // a key for these is in the keyring
  double planCapThreshold = 0.95;         // utilisation at which a plan counts as capped
  bool learnedRouting = true;
  double undoSeconds = 2.0;
  std::optional<std::string> defaultWorkspace;
  bool checkForUpdates = true;
  HotKey hotKey;
  std::vector<Server> servers;  // in the user's order
  Strategy strategy = Strategy::balanced;

  // Built once; equal to a value-initialised Settings.
  static const Settings& defaults();

  static constexpr auto fields() {
    return std::tuple{fieldOrDefault("privacyMode", &Settings::privacyMode),
                      fieldOrDefault("rulesText", &Settings::rulesText),
                      fieldOrDefault("rules", &Settings::rules),
                      fieldOrDefault("disabledHarnesses", &Settings::disabledHarnesses),
                      fieldOrDefault("apiKeyProviders", &Settings::apiKeyProviders),
                      fieldOrDefault("planCapThreshold", &Settings::planCapThreshold),
                      fieldOrDefault("learnedRouting", &Settings::learnedRouting),
                      fieldOrDefault("undoSeconds", &Settings::undoSeconds),
                      fieldOrDefault("defaultWorkspace", &Settings::defaultWorkspace),
                      fieldOrDefault("checkForUpdates", &Settings::checkForUpdates),
                      fieldOrDefault("hotKey", &Settings::hotKey),
                      fieldOrDefault("servers", &Settings::servers),
                      fieldOrDefault("strategy", &Settings::strategy)};
  }
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Coded in settings.cpp: missing or null keys take the defaults above.
void kelvoEncode(json::Value& out, const Settings& settings);
void kelvoEncodeText(std::string& out, const Settings& settings);
void kelvoDecode(const json::Value& in, Settings& settings);

}  // namespace kelvo
