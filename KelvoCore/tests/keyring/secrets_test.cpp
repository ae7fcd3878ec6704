#include "KelvoCore/secrets.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/component.h"
#include "testing/keyring_daemon.h"
#include "testing/keyring_ready.h"
#include "testing/own_bus.h"

namespace kelvo {
namespace {

// Accounts of this run only, so a developer's real keys are never touched.
std::string account(const std::string& name) { return "kelvo-test-" + std::to_string(getpid()) + "-" + name; }

// The account's items as another Secret Service client sees them.
struct Seen {
  int items = 0;
  std::string label, schema, account;
};

Seen lookAt(const std::string& acct) {
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("account"), const_cast<char*>(acct.c_str()));
  g_hash_table_insert(query, const_cast<char*>("xdg:schema"), const_cast<char*>(Secrets::service.data()));
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  GList* items = secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, nullptr);
  Seen seen;
  seen.items = static_cast<int>(g_list_length(items));
  if (items) {
    auto* item = SECRET_ITEM(items->data);
    gchar* label = secret_item_get_label(item);
    seen.label = label;
    g_free(label);
    GHashTable* attrs = secret_item_get_attributes(item);
    seen.schema = static_cast<const char*>(g_hash_table_lookup(attrs, "xdg:schema"));
    seen.account = static_cast<const char*>(g_hash_table_lookup(attrs, "account"));
    g_hash_table_unref(attrs);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  g_hash_table_unref(query);
  return seen;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool ready = testing::keyringReady(why);
    KELVO_REQUIRE_COMPONENT("keyring", ready, why);
  }
  void TearDown() override {
    for (const auto& a : used) Secrets::setAPIKey(std::nullopt, a);
  }
  std::string fresh(const std::string& name) { return used.emplace_back(account(name)); }
  std::vector<std::string> used;
};

TEST_F(Keyring, StoreReadReplaceAndClear) {
  auto a = fresh("anthropic");
  EXPECT_EQ(Secrets::readAPIKey(a), (Secrets::Reading{std::nullopt, true})) << "no key, said by the keyring";
  ASSERT_TRUE(Secrets::setAPIKey("sk-first", a));
  EXPECT_EQ(Secrets::apiKey(a), "sk-first");
  ASSERT_TRUE(Secrets::setAPIKey("sk-second é", a));
  EXPECT_EQ(Secrets::apiKey(a), "sk-second é");

  Seen seen = lookAt(a);
  EXPECT_EQ(seen.items, 1);  // replaced in place, never two items
  EXPECT_EQ(seen.label, "Orvane API key (" + a + ")");
  EXPECT_EQ(seen.schema, "com.marlet.orvane.apikey");
  EXPECT_EQ(seen.account, a);

  EXPECT_TRUE(Secrets::setAPIKey(std::nullopt, a));
  EXPECT_EQ(Secrets::apiKey(a), std::nullopt);
  EXPECT_EQ(lookAt(a).items, 0);
  // Clearing what is not there, by none or by the empty text, succeeds.
  EXPECT_TRUE(Secrets::setAPIKey(std::nullopt, a));
  EXPECT_TRUE(Secrets::setAPIKey(std::string(), a));
  ASSERT_TRUE(Secrets::setAPIKey("sk-third", a));
  EXPECT_TRUE(Secrets::setAPIKey(std::string(), a));
  EXPECT_EQ(Secrets::apiKey(a), std::nullopt);
}

TEST_F(Keyring, AccountsAreIndependentItems) {
  auto a = fresh("openai"), b = fresh("xai");
  ASSERT_TRUE(Secrets::setAPIKey("key-a", a));
  ASSERT_TRUE(Secrets::setAPIKey("key-b", b));
  EXPECT_EQ(Secrets::apiKey(a), "key-a");
  EXPECT_EQ(Secrets::apiKey(b), "key-b");
  ASSERT_TRUE(Secrets::setAPIKey(std::nullopt, a));
  EXPECT_EQ(Secrets::apiKey(a), std::nullopt);
  EXPECT_EQ(Secrets::apiKey(b), "key-b");
}

TEST_F(Keyring, BytesThatAreNotUTF8ReadAsNoKey) {
  auto a = fresh("binary");
  SecretValue* value = secret_value_new("\xff\xfe\x01", 3, "application/octet-stream");
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(a.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("xdg:schema"), const_cast<char*>(Secrets::service.data()));
  ASSERT_TRUE(secret_service_store_sync(service, nullptr, attrs, SECRET_COLLECTION_DEFAULT, "written elsewhere", value,
                                        nullptr, nullptr));
  g_hash_table_unref(attrs);
  g_object_unref(service);
  secret_value_unref(value);
  EXPECT_EQ(Secrets::readAPIKey(a), (Secrets::Reading{std::nullopt, true}));
}

TEST_F(Keyring, ProviderEntryPointsUseTheRawValueAsAccount) {
  // Only where this provider has no key yet: a real one is never overwritten.
  if (Secrets::apiKey(Provider::openrouter)) GTEST_SKIP() << "a real openrouter key is present";
  used.push_back("openrouter");
  ASSERT_TRUE(Secrets::setAPIKey("sk-or-test", Provider::openrouter));
  EXPECT_EQ(Secrets::apiKey("openrouter"), "sk-or-test");
  EXPECT_EQ(lookAt("openrouter").label, "Orvane API key (openrouter)");
  EXPECT_TRUE(Secrets::setAPIKey(std::nullopt, Provider::openrouter));
  EXPECT_EQ(Secrets::apiKey(Provider::openrouter), std::nullopt);
}

// libsecret keeps its bus connection for the life of the process, so the
// case without a Secret Service runs in a fresh child.
TEST(KeyringDeathTest, NoSecretServiceIsNotReachedAndStoresFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-bus", 1);
        bool ok = !Secrets::readAPIKey("absent").reached && !Secrets::setAPIKey("sk", "absent") &&
                  !Secrets::setAPIKey(std::nullopt, "absent");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Locks the login keyring, as the desktop does when the screen locks; the
// keyring asks nobody to lock.
bool lockTheDefaultKeyring() {
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service) return false;
  SecretCollection* login =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  GList* objects = login ? g_list_append(nullptr, login) : nullptr;
  const bool locked = login && secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr) > 0;
  g_list_free(objects);
  if (login) g_object_unref(login);
  g_object_unref(service);
  return locked;
}

// The keyring is restarted (its login keyring kept on disk), or goes away
// and comes back, under a running process that made no call meanwhile: the
// first call after it reaches the keyring that answers now. Runs in a
// session bus of its own, whose keyrings it starts and stops.
TEST(KeyringComesBack, TheFirstCallAfterARestartReachesTheNewKeyring) {
  if (!testing::inOwnBus()) return testing::runAgainInOwnBus();
  const std::string acct = account("back");
  std::optional<testing::KeyringDaemon> keyring;
  ASSERT_TRUE(testing::startKeyring(keyring));
  ASSERT_TRUE(Secrets::setAPIKey("sk-0", acct));

  const struct {
    const char* what;
    std::function<bool()> first;
    std::optional<std::string> then;
  } cases[] = {
      {"a read", [&] { return Secrets::apiKey(acct) == "sk-0"; }, "sk-0"},
      {"a save", [&] { return Secrets::setAPIKey("sk-1", acct); }, "sk-1"},
      {"a clear", [&] { return Secrets::setAPIKey(std::nullopt, acct); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testing::startKeyring(keyring));
    EXPECT_TRUE(c.first()) << "the first call after the restart";
    EXPECT_EQ(Secrets::apiKey(acct), c.then);
  }

  // A keyring that is locked or gone is not "no key": the key is still saved.
  ASSERT_TRUE(Secrets::setAPIKey("sk-2", acct));
  const Secrets::Reading unreached{std::nullopt, false};
  ASSERT_TRUE(lockTheDefaultKeyring());
  EXPECT_EQ(Secrets::readAPIKey(acct), unreached) << "locked";
  EXPECT_FALSE(Secrets::setAPIKey("sk-locked", acct)) << "locked";
  keyring.reset();
  EXPECT_EQ(Secrets::readAPIKey(acct), unreached) << "no keyring answers now";
  EXPECT_FALSE(Secrets::setAPIKey("sk-none", acct)) << "no keyring answers now";
  ASSERT_TRUE(testing::startKeyring(keyring));
  EXPECT_EQ(Secrets::readAPIKey(acct), (Secrets::Reading{"sk-2", true})) << "the keyring came back";
  EXPECT_TRUE(Secrets::setAPIKey(std::nullopt, acct));
  EXPECT_EQ(Secrets::readAPIKey(acct), (Secrets::Reading{std::nullopt, true})) << "no key, said by a keyring";
}

}  // namespace
}  // namespace kelvo
