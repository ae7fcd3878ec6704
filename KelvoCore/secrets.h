#pragma once
// Secrets: providers' API keys in the user's keyring (the Secret Service, via
// libsecret), the only code that touches it. One item per provider:
//  - schema "com.marlet.orvane.apikey", attribute "account" = the provider's
//    raw value, label "Orvane API key (<raw value>)", the default collection
//    (the login keyring), secret = the key's UTF-8 bytes;
//  - a store replaces the item in one step (the service's create-with-replace),
//    so a failed save keeps the old key; only clearing deletes;
//  - no Secret Service, or a locked keyring: a read says the keyring was not
//    reached (never "no key", which only an answering keyring can say) and a
//    store gives false, without an unlock prompt from a background process.
//    There is no plaintext fallback, ever;
//  - libsecret's connection stays bound to the keyring that answered when it
//    was made. A call that fails after that keyring left the bus (it was
//    restarted, or replaced by another) runs once more on a fresh
//    connection, so the first call after a restart reaches the new one;
//    while the keyring stays up, every call uses the one connection, and
//    only a failure costs a look at who owns the Secret Service's name;
//  - keys never reach a log; failures are logged without them.
// Calls are synchronous D-Bus round trips, safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "KelvoCore/provider.h"

namespace kelvo::Secrets {

inline constexpr std::string_view service = "com.marlet.orvane.apikey";

// "Orvane API key (anthropic)".
std::string label(std::string_view account);

// What a read found: the key, or none when the keyring holds no item for
// the account or its bytes are not valid UTF-8. `reached` is false when the
// keyring did not answer (none on the bus, locked, or failing): whether a
// key is saved is then unknown, and `key` is none.
struct Reading {
  std::optional<std::string> key;
  bool reached = true;
  bool operator==(const Reading&) const = default;
};
Reading readAPIKey(Provider provider);

// The key alone: none when there is none or the keyring was not reached.
std::optional<std::string> apiKey(Provider provider);
// True when the keyring now holds exactly what was asked: the key, or (for
// none or the empty text) no key.
bool setAPIKey(const std::optional<std::string>& key, Provider provider);

// The same by the account's raw text.
Reading readAPIKey(std::string_view account);
std::optional<std::string> apiKey(std::string_view account);
bool setAPIKey(const std::optional<std::string>& key, std::string_view account);

}  // namespace kelvo::Secrets
