// The user's settings and API keys. The application sends whole Settings
// records; the daemon normalises them (rules compiled when their text
// changed, numbers clamped, bad or duplicate servers dropped) and journals
// only a real change. Which providers have a saved key is the daemon's own
// record, changed only through `setAPIKey`; the key itself lives in the
// keyring alone and never reaches the settings, the journal, a reply or a log.
// Keyring calls go over D-Bus and may take seconds (a keyring being
// unlocked): they run off the strand, in the order they were asked.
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

// The hosts of `before` that no server of `after` has.
std::set<std::string> hostsGone(const std::vector<Server>& before, const std::vector<Server>& after) {
  std::set<std::string> gone;
  for (const Server& s : before) gone.insert(s.host);
  for (const Server& s : after) gone.erase(s.host);
  return gone;
}

}  // namespace

Reply Fleet::settings(const Settings& sent) {
  const Settings& current = state.settings;
  Settings result = sent;
  result.rules = rulesFor(sent, current);
  result.apiKeyProviders = current.apiKeyProviders;
  result.undoSeconds = atLeastAtMost(sent.undoSeconds, 0, 10);
  result.planCapThreshold = atLeastAtMost(sent.planCapThreshold, 0.5, 1.0);
  result.servers = serversFor(sent.servers);
  if (result == current) return ReplyOk{};
  Change change(*this);
  const std::set<std::string> gone = hostsGone(current.servers, result.servers);
  std::set<std::string> back;
  for (const Server& s : result.servers)
    if (removedServers.contains(s.host)) back.insert(s.host);
  afterCommit([this, back] {
    for (const std::string& host : back) removedServers.erase(host);
  });
  emit(EventSettingsChanged{std::move(result)});
  for (const std::string& host : gone) serverRemoved(host);
  if (!change.commit()) return ReplyError{notSaved("change")};
  return ReplyOk{};
}

// The keyring and the list of providers with a key change together or not
// at all: a key is stored before it is listed and unlisted before it is
// deleted, and a listing the journal did not take undoes the store. The
// keyring is called off the strand, in the order the requests came.
async::awaitable<Reply> Fleet::setAPIKey(Provider provider, std::optional<std::string> key) {
  auto store = [this, provider](std::optional<std::string> value) {
    return keyring.run<bool>([provider, value = std::move(value)] { return Secrets::setAPIKey(value, provider); },
                             offload);
  };
  // Computed after any wait, so a settings change made meanwhile is kept.
  auto listing = [this, provider](bool keyed) {
    Settings next = state.settings;
    std::erase(next.apiKeyProviders, provider);
    if (keyed) next.apiKeyProviders.push_back(provider);
    return next;
  };
  const uint64_t request = ++keyRequests[provider];
  if (!hasKey(key)) {
    Settings next = listing(false);
    if (next != state.settings && !emit(EventSettingsChanged{std::move(next)}))
      co_return ReplyError{notSaved("change")};
    // A key that could not be deleted is no longer listed, so routing stops using it anyway.
    co_await store(std::nullopt);
    co_return ReplyOk{};
  }
  const bool stored = co_await store(std::move(key));
  if (!stored) co_return ReplyError{std::string(kKeyNotSaved)};
  // A later call for this provider already decided its listing, and the
  // keyring applies the calls in order, so this key is not the last word.
  if (keyRequests[provider] != request) co_return ReplyOk{};
  const auto& listed = state.settings.apiKeyProviders;
  const bool wasListed = std::find(listed.begin(), listed.end(), provider) != listed.end();
  Settings next = listing(true);
  if (next != state.settings && !emit(EventSettingsChanged{std::move(next)})) {
    if (!wasListed) co_await store(std::nullopt);
    co_return ReplyError{notSaved("change")};
  }
  co_return ReplyOk{};
}

}  // namespace kelvo
