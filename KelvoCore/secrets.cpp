#include "KelvoCore/secrets.h"

#include <libsecret/secret.h>

#include <memory>

#include "KelvoCore/brand.h"
#include "KelvoCore/log.h"
#include "KelvoCore/utf8.h"

namespace kelvo::Secrets {
namespace {

constexpr std::string_view kCategory = "secrets";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "com.marlet.orvane.apikey";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

struct GObjectDeleter {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Owned = std::unique_ptr<T, GObjectDeleter>;

struct TableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemsDeleter {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemsDeleter>;

// A step's failure for the log: D-Bus's text (which holds no key), or ours.
std::string taken(GError* error, std::string_view otherwise) {
  if (!error) return std::string(otherwise);
  std::string why = sanitizeUTF8(error->message);
  g_error_free(error);
  return why;
}

// The unique name that owns the Secret Service's name now; empty when none
// does. Asking starts nobody.
std::string ownerNow(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return {};
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner ? owner : "";
  g_variant_unref(reply);
  return out;
}

// Whether the keyring that `service` is bound to has left the Secret
// Service's name. libsecret's proxy keeps the unique name it first reached:
// the main loop that would follow the name's owner never runs here.
bool ownerLeft(SecretService* service) {
  auto* proxy = G_DBUS_PROXY(service);
  gchar* bound = g_dbus_proxy_get_name_owner(proxy);
  const std::string was = bound ? bound : "";
  g_free(bound);
  return was != ownerNow(g_dbus_proxy_get_connection(proxy));
}

// Runs `step` (bool(SecretService*, std::string& why)) on libsecret's shared
// connection. A failure drops that connection, so the next call connects
// afresh; when the keyring it was bound to has left the bus meanwhile, the
// step runs once more at once, on a fresh connection to the keyring there
// now. Only a failure that stands is logged, with its reason.
template <class Step>
bool onKeyring(std::string_view what, std::string_view account, const Step& step) {
  for (bool again = true;; again = false) {
    std::string why;
    GError* error = nullptr;
    Owned<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
    if (service && step(service.get(), why)) return true;
    if (!service) why = taken(error, "no Secret Service");
    const bool left = service && ownerLeft(service.get());
    service.reset();
    secret_service_disconnect();
    if (left && again) {
      log::info(kCategory, std::string(what) + " for " + std::string(account) +
                               " on a keyring that has left the bus (" + why + "); trying again on the one there now");
      continue;
    }
    log::error(kCategory, std::string(what) + " for " + std::string(account) + ": " + why);
    return false;
  }
}

std::unique_ptr<GHashTable, TableDeleter> attributes(const std::string& account) {
  return std::unique_ptr<GHashTable, TableDeleter>(
      secret_attributes_build(schema(), "account", account.c_str(), nullptr));
}

// The account's items. With `all` false, one, an unlocked one preferred.
std::optional<Items> search(SecretService* service, const std::string& account, bool all, bool load, std::string& why) {
  GError* error = nullptr;
  int flags = (all ? SECRET_SEARCH_ALL : 0) | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
  Items items(secret_service_search_sync(service, schema(), attributes(account).get(),
                                         static_cast<SecretSearchFlags>(flags), nullptr, &error));
  if (error) {
    why = taken(error, {});
    return std::nullopt;
  }
  return items;
}

bool anyLocked(GList* items) {
  for (GList* i = items; i; i = i->next)
    if (secret_item_get_locked(SECRET_ITEM(i->data))) return true;
  return false;
}

bool clear(const std::string& account) {
  return onKeyring("could not remove the API key", account, [&](SecretService* service, std::string& why) {
    auto items = search(service, account, true, false, why);
    if (!items) return false;
    if (anyLocked(items->get())) {
      why = "the keyring is locked";
      return false;
    }
    for (GList* i = items->get(); i; i = i->next) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(i->data), nullptr, &error)) {
        why = taken(error, "the item was not deleted");
        return false;
      }
    }
    return true;
  });
}

// A locked default collection would make the store ask the user to unlock.
bool defaultCollectionOpen(SecretService* service, std::string& why) {
  GError* error = nullptr;
  Owned<SecretCollection> c(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (!c || secret_collection_get_locked(c.get())) {
    why = taken(error, c ? "the keyring is locked" : "there is no default keyring");
    return false;
  }
  return true;
}

bool store(const std::string& key, const std::string& account) {
  std::unique_ptr<SecretValue, ValueDeleter> value(secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain"));
  return onKeyring("could not save the API key", account, [&](SecretService* service, std::string& why) {
    if (!defaultCollectionOpen(service, why)) return false;
    GError* error = nullptr;
    if (secret_service_store_sync(service, schema(), attributes(account).get(), SECRET_COLLECTION_DEFAULT,
                                  label(account).c_str(), value.get(), nullptr, &error))
      return true;
    why = taken(error, "the item was not stored");
    return false;
  });
}

// The unlocked item's key; none when its bytes are not UTF-8.
std::optional<std::string> keyOf(SecretValue* value) {
  gsize size = 0;
  const gchar* bytes = secret_value_get(value, &size);
  std::string key(bytes, size);
  if (!isValidUTF8(key)) return std::nullopt;
  return key;
}

}  // namespace

std::string label(std::string_view account) {
  return std::string(Brand::name) + " API key (" + std::string(account) + ")";
}

Reading readAPIKey(std::string_view raw) {
  std::string account(raw);
  if (account.empty()) return {};
  Reading reading;
  reading.reached = onKeyring("could not read the API key", account, [&](SecretService* service, std::string& why) {
    auto items = search(service, account, false, true, why);
    if (!items) return false;
    reading.key.reset();
    if (!items->get()) return true;
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_item_get_secret(SECRET_ITEM(items->get()->data)));
    if (!value) {
      why = "the keyring is locked";
      return false;
    }
    reading.key = keyOf(value.get());
    return true;
  });
  if (!reading.reached) reading.key.reset();
  return reading;
}

std::optional<std::string> apiKey(std::string_view account) { return readAPIKey(account).key; }

bool setAPIKey(const std::optional<std::string>& key, std::string_view raw) {
  std::string account(raw);
  if (account.empty()) return false;
  if (!key || key->empty()) return clear(account);
  return store(*key, account);
}

Reading readAPIKey(Provider provider) { return readAPIKey(rowOf(provider).name); }

std::optional<std::string> apiKey(Provider provider) { return apiKey(rowOf(provider).name); }

bool setAPIKey(const std::optional<std::string>& key, Provider provider) {
  return setAPIKey(key, rowOf(provider).name);
}

}  // namespace kelvo::Secrets
