// The API-key request against a real Secret Service: the test command runs
// it in a private session bus with an unlocked keyring of its own.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "KelvoCore/json.h"
#include "KelvoCore/secrets.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "testing/component.h"
#include "testing/keyring_ready.h"

namespace kelvo {
namespace {

class FleetKeys : public testing::FleetFixture {
 protected:
  void SetUp() override {
    std::string why;
    const bool ready = testing::keyringReady(why);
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

// A key the journal could not list is not left in the keyring, where
// nothing would show it or use it.
TEST_F(FleetKeys, AKeyTheJournalCouldNotListIsNotKept) {
  breakJournal();
  EXPECT_EQ(fleet_->setAPIKey(Provider::openrouter, "sk-or-unlisted"),
            Reply(ReplyError{"The change could not be saved."}));
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(Secrets::apiKey(Provider::openrouter), std::nullopt);
}

}  // namespace
}  // namespace kelvo
