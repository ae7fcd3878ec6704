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

// Takes the error and logs it; its text comes from D-Bus and holds no key.
// Every failure drops libsecret's shared connection: it stays bound to the
// keyring that answered when it was made (nothing here runs the main loop
// that would follow a new one), so a keyring that went away and came back
// would never be reached again. The next call connects afresh.
void report(std::string_view what, std::string_view account, GError* error, std::string_view otherwise = {}) {
  std::string line = std::string(what) + " for " + std::string(account) + ": ";
  if (error) {
    line += sanitizeUTF8(error->message);
    g_error_free(error);
  } else {
    line += otherwise;
  }
  log::error(kCategory, line);
  secret_service_disconnect();
}

Owned<SecretService> connect(std::string_view what, std::string_view account) {
  GError* error = nullptr;
  Owned<SecretService> s(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (!s) report(what, account, error);
  return s;
}

std::unique_ptr<GHashTable, TableDeleter> attributes(const std::string& account) {
  return std::unique_ptr<GHashTable, TableDeleter>(
      secret_attributes_build(schema(), "account", account.c_str(), nullptr));
}

// The account's items. With `all` false, one, an unlocked one preferred.
std::optional<Items> search(SecretService* service, const std::string& account, bool all, bool load,
                            std::string_view what) {
  GError* error = nullptr;
  int flags = (all ? SECRET_SEARCH_ALL : 0) | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
  Items items(secret_service_search_sync(service, schema(), attributes(account).get(),
                                         static_cast<SecretSearchFlags>(flags), nullptr, &error));
  if (error) {
    report(what, account, error);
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
  constexpr std::string_view what = "could not remove the API key";
  auto service = connect(what, account);
  if (!service) return false;
  auto items = search(service.get(), account, true, false, what);
  if (!items) return false;
  if (anyLocked(items->get())) {
    report(what, account, nullptr, "the keyring is locked");
    return false;
  }
  for (GList* i = items->get(); i; i = i->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(i->data), nullptr, &error)) {
      report(what, account, error);
      return false;
    }
  }
  return true;
}

// A locked default collection would make the store ask the user to unlock.
bool defaultCollectionOpen(SecretService* service, std::string_view what, std::string_view account) {
  GError* error = nullptr;
  Owned<SecretCollection> c(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (!c || secret_collection_get_locked(c.get())) {
    report(what, account, error, c ? "the keyring is locked" : "there is no default keyring");
    return false;
  }
  return true;
}

bool store(const std::string& key, const std::string& account) {
  constexpr std::string_view what = "could not save the API key";
  auto service = connect(what, account);
  if (!service || !defaultCollectionOpen(service.get(), what, account)) return false;
  std::unique_ptr<SecretValue, ValueDeleter> value(secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain"));
  GError* error = nullptr;
  bool ok = secret_service_store_sync(service.get(), schema(), attributes(account).get(), SECRET_COLLECTION_DEFAULT,
                                      label(account).c_str(), value.get(), nullptr, &error);
  if (!ok) report(what, account, error);
  return ok;
}

}  // namespace

std::string label(std::string_view account) {
  return std::string(Brand::name) + " API key (" + std::string(account) + ")";
}

std::optional<std::string> apiKey(std::string_view raw) {
  constexpr std::string_view what = "could not read the API key";
  std::string account(raw);
  if (account.empty()) return std::nullopt;
  auto service = connect(what, account);
  if (!service) return std::nullopt;
  auto items = search(service.get(), account, false, true, what);
  if (!items || !items->get()) return std::nullopt;
  std::unique_ptr<SecretValue, ValueDeleter> value(secret_item_get_secret(SECRET_ITEM(items->get()->data)));
  if (!value) return std::nullopt;  // locked
  gsize size = 0;
  const gchar* bytes = secret_value_get(value.get(), &size);
  std::string key(bytes, size);
  if (!isValidUTF8(key)) return std::nullopt;
  return key;
}

bool setAPIKey(const std::optional<std::string>& key, std::string_view raw) {
  std::string account(raw);
  if (account.empty()) return false;
  if (!key || key->empty()) return clear(account);
  return store(*key, account);
}

std::optional<std::string> apiKey(Provider provider) { return apiKey(rowOf(provider).name); }

bool setAPIKey(const std::optional<std::string>& key, Provider provider) {
  return setAPIKey(key, rowOf(provider).name);
}

}  // namespace kelvo::Secrets
