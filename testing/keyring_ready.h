#pragma once
// Whether the session bus has a Secret Service with an unlocked default
// keyring, for the keyring tests; `why` says what is missing.
#include <libsecret/secret.h>

#include <string>

namespace kelvo::testing {

inline bool keyringReady(std::string& why) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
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

}  // namespace kelvo::testing
