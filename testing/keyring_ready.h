#pragma once
// Whether the session bus has a Secret Service with an unlocked default
// keyring, for the keyring tests; `why` says what is missing. Asked over a
// connection of its own, so the check neither makes nor mends the shared one
// that the code under test uses.
#include <libsecret/secret.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testing/keyring_daemon.h"

namespace kelvo::testing {

inline bool keyringReady(std::string& why) {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    why = error ? error->message : "no Secret Service on the session bus";
    g_clear_error(&error);
    return false;
  }
  SecretCollection* login =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  const bool ready = login && !secret_collection_get_locked(login);
  if (!ready) why = error ? error->message : "the default keyring is missing or locked";
  g_clear_error(&error);
  if (login) g_object_unref(login);
  g_object_unref(service);
  return ready;
}

// For a keyring just started, which may still be opening its login keyring.
inline bool keyringReadyWithin(std::chrono::seconds limit, std::string& why) {
  for (const auto end = std::chrono::steady_clock::now() + limit;;) {
    if (keyringReady(why)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Starts a keyring of the test's own in `keyring` (the one there is stopped
// first) and answers whether it holds the Secret Service's name and answers.
inline bool startKeyring(std::optional<KeyringDaemon>& keyring) {
  keyring.reset();
  keyring.emplace();
  std::string why;
  return keyring->serving() && keyringReadyWithin(std::chrono::seconds(20), why);
}

}  // namespace kelvo::testing
