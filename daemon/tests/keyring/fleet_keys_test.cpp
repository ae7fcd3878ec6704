// The API-key request against a real Secret Service: the test command runs
// it in a private session bus with an unlocked keyring of its own.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "KelvoCore/json.h"
#include "KelvoCore/secrets.h"
#include "daemon/fleet.h"
#include "daemon/tests/fleet_fixture.h"
#include "testing/component.h"

namespace kelvo {
namespace {

bool keyringReady(std::string& why) {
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

class FleetKeys : public testing::FleetFixture {
 protected:
  void SetUp() override {
    std::string why;
    const bool ready = keyringReady(why);
    KELVO_REQUIRE_COMPONENT("keyring", ready, why);
    // Providers whose keys a developer is unlikely to hold; a real one is never overwritten.
    for (Provider p : providers_)
      if (Secrets::apiKey(p)) GTEST_SKIP() << "a real key is saved for " << json::rawName(p);
    open();
  }
  void TearDown() override {
    if (fleet_)
      for (Provider p : providers_) Secrets::setAPIKey(std::nullopt, p);
  }

  const std::vector<Provider>& listed() const { return fleet_->state.settings.apiKeyProviders; }

  const std::vector<Provider> providers_{Provider::openrouter, Provider::ollama};
};

TEST_F(FleetKeys, SavedKeysAreListedOnceAtTheEndAndClearedKeysLeave) {
  const Reply ok = ReplyOk{};
  EXPECT_EQ(fleet_->setAPIKey(Provider::openrouter, "sk-or-1"), ok);
  EXPECT_EQ(fleet_->setAPIKey(Provider::ollama, "ol-1"), ok);
  EXPECT_EQ(fleet_->setAPIKey(Provider::openrouter, "sk-or-2"), ok);
  EXPECT_EQ(listed(), (std::vector<Provider>{Provider::ollama, Provider::openrouter}));
  EXPECT_EQ(Secrets::apiKey(Provider::openrouter), "sk-or-2");

  EXPECT_EQ(fleet_->setAPIKey(Provider::openrouter, std::string()), ok);
  EXPECT_EQ(fleet_->setAPIKey(Provider::ollama, std::nullopt), ok);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(Secrets::apiKey(Provider::openrouter), std::nullopt);
  EXPECT_EQ(Secrets::apiKey(Provider::ollama), std::nullopt);

  // The key itself is nowhere in the journal.
  const std::string journal = testing::readFile(paths().journal());
  EXPECT_EQ(journal.find("sk-or-"), std::string::npos);
  EXPECT_EQ(journal.find("ol-1"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
