#include "KelvoCore/secrets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/component.h"
#include "testing/keyring_daemon.h"
#include "testing/keyring_ready.h"
#include "testing/temp_dir.h"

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
  EXPECT_EQ(Secrets::apiKey(a), std::nullopt);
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
  EXPECT_EQ(Secrets::apiKey(a), std::nullopt);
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
TEST(KeyringDeathTest, NoSecretServiceGivesNoKeyAndFailedStores) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-bus", 1);
        bool ok = !Secrets::apiKey("absent") && !Secrets::setAPIKey("sk", "absent") &&
                  !Secrets::setAPIKey(std::nullopt, "absent");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Set in the run of a test inside a session bus of its own.
constexpr const char* kOwnBus = "KELVO_TEST_OWN_BUS";
constexpr const char* kOwnBusSet = "KELVO_TEST_OWN_BUS=1";

// Runs the current test again under dbus-run-session, with its keyrings
// kept in `dir`; its exit status, its output in `dir`/"output". The bus
// starts no service on demand: a keyring runs only while the test runs one.
int runInOwnBus(const testing::TempDir& dir) {
  const auto config = dir.write("bus.conf",
                                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                "</busconfig>\n");
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = {"dbus-run-session", "--config-file=" + config.string(), "--",
                                   std::filesystem::read_symlink("/proc/self/exe").string(),
                                   std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  std::vector<std::string> env = {kOwnBusSet, "HOME=" + dir.path().string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                  "XDG_RUNTIME_DIR=" + dir.path().string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  const auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& text : strings) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(args), envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A keyring just started may not answer at once: the store is tried again
// for a while, and each failed try leaves the next to connect afresh.
bool storedWithin(const std::string& key, const std::string& acct, std::chrono::seconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit;;) {
    if (Secrets::setAPIKey(key, acct)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The keyring goes away under a running store and another one takes its
// place: the next save goes to the new one, without a restart. Runs in a
// session bus of its own, whose keyrings it starts and stops.
TEST(KeyringComesBack, TheNextSaveUsesTheKeyringThatCameBack) {
  if (!std::getenv(kOwnBus)) {
    const bool tools = ::system("command -v dbus-run-session gnome-keyring-daemon >/dev/null") == 0;
    KELVO_REQUIRE_COMPONENT("keyring", tools, "dbus-run-session and gnome-keyring-daemon are needed");
    testing::TempDir dir;
    EXPECT_EQ(runInOwnBus(dir), 0) << testing::readFile(dir / "output");
    return;
  }
  const std::string acct = account("back");
  {
    testing::KeyringDaemon first;
    ASSERT_TRUE(first.serving());
    ASSERT_TRUE(storedWithin("sk-first", acct, std::chrono::seconds(20)));
    EXPECT_EQ(Secrets::apiKey(acct), "sk-first");
  }
  EXPECT_FALSE(Secrets::setAPIKey("sk-none", acct)) << "no keyring answers now";
  testing::KeyringDaemon second;
  ASSERT_TRUE(second.serving());
  EXPECT_TRUE(storedWithin("sk-second", acct, std::chrono::seconds(20)));
  EXPECT_EQ(Secrets::apiKey(acct), "sk-second");
}

}  // namespace
}  // namespace kelvo
