// The user's settings and API keys. The application sends whole Settings
// records; the daemon normalises them (rules compiled when their text
// changed, numbers clamped, bad or duplicate servers dropped) and journals
// only a real change. Which providers have a saved key is the daemon's own
// record, changed only through `setAPIKey`; the key itself lives in the
// keyring alone and never reaches the settings, the journal, a reply or a log.
#include <algorithm>
#include <set>

#include "KelvoCore/secrets.h"
#include "KelvoDaemon/fleet.h"
#include "router/rule_compiler.h"

namespace kelvo {
namespace {

constexpr std::string_view kKeyNotSaved = "The keyring did not save the key.";

// The sent rules stand when their text is the one already compiled and they
// are empty exactly when the text is; anything else is compiled afresh, and
// lines that do not compile are dropped.
std::vector<Rule> rulesFor(const Settings& sent, const Settings& current) {
  if (sent.rulesText == current.rulesText && sent.rules.empty() == sent.rulesText.empty()) return sent.rules;
  return RuleCompiler::compile(sent.rulesText).rules;
}

// Clamps that also send a value that is not a number to the low end.
double atLeastAtMost(double value, double low, double high) {
  if (!(value > low)) return low;
  return value > high ? high : value;
}

// An invalid server does not claim its name: a later valid one keeps it.
std::vector<Server> serversFor(const std::vector<Server>& sent) {
  std::vector<Server> kept;
  std::set<std::string> names;
  for (const Server& s : sent)
    if (s.isValid() && names.insert(s.name).second) kept.push_back(s);
  return kept;
}

bool hasKey(const std::optional<std::string>& key) { return key && !key->empty(); }

}  // namespace

Reply Fleet::settings(const Settings& sent) {
  const Settings& current = state.settings;
  Settings result = sent;
  result.rules = rulesFor(sent, current);
  result.apiKeyProviders = current.apiKeyProviders;
  result.undoSeconds = atLeastAtMost(sent.undoSeconds, 0, 10);
  result.planCapThreshold = atLeastAtMost(sent.planCapThreshold, 0.5, 1.0);
  result.servers = serversFor(sent.servers);
  if (result != current && !emit(EventSettingsChanged{std::move(result)}))
    return ReplyError{std::string(kChangeNotSaved)};
  return ReplyOk{};
}

// The keyring and the list of providers with a key change together or not
// at all: a key is stored before it is listed and unlisted before it is
// deleted, and a listing the journal did not take undoes the store.
Reply Fleet::setAPIKey(Provider provider, const std::optional<std::string>& key) {
  const bool listed = std::find(state.settings.apiKeyProviders.begin(), state.settings.apiKeyProviders.end(),
                                provider) != state.settings.apiKeyProviders.end();
  Settings next = state.settings;
  std::erase(next.apiKeyProviders, provider);
  if (hasKey(key)) next.apiKeyProviders.push_back(provider);
  const bool changes = next != state.settings;
  if (!hasKey(key)) {
    if (changes && !emit(EventSettingsChanged{std::move(next)})) return ReplyError{std::string(kChangeNotSaved)};
    // A key that could not be deleted is no longer listed, so routing stops using it anyway.
    Secrets::setAPIKey(key, provider);
    return ReplyOk{};
  }
  if (!Secrets::setAPIKey(key, provider)) return ReplyError{std::string(kKeyNotSaved)};
  if (changes && !emit(EventSettingsChanged{std::move(next)})) {
    if (!listed) Secrets::setAPIKey(std::nullopt, provider);
    return ReplyError{std::string(kChangeNotSaved)};
  }
  return ReplyOk{};
}

}  // namespace kelvo
