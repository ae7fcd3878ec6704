// The API-key request against a real Secret Service: the test command runs
// it in a private session bus with an unlocked keyring of its own.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "KelvoCore/json.h"
#include "KelvoCore/secrets.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "KelvoDaemon/tests/held_work.h"
#include "KelvoDaemon/tests/turn_support.h"
#include "testing/component.h"
#include "testing/keyring_ready.h"
#include "testing/own_bus.h"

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
  Reply setKey(Provider provider, std::optional<std::string> key) {
    return onFleet([&] { return fleet_->setAPIKey(provider, key); });
  }

  const std::vector<Provider> providers_{Provider::openrouter, Provider::ollama};
};

TEST_F(FleetKeys, SavedKeysAreListedOnceAtTheEndAndClearedKeysLeave) {
  const Reply ok = ReplyOk{};
  EXPECT_EQ(setKey(Provider::openrouter, "sk-or-1"), ok);
  EXPECT_EQ(setKey(Provider::ollama, "ol-1"), ok);
  EXPECT_EQ(setKey(Provider::openrouter, "sk-or-2"), ok);
  EXPECT_EQ(listed(), (std::vector<Provider>{Provider::ollama, Provider::openrouter}));
  EXPECT_EQ(Secrets::apiKey(Provider::openrouter), "sk-or-2");

  EXPECT_EQ(setKey(Provider::openrouter, std::string()), ok);
  EXPECT_EQ(setKey(Provider::ollama, std::nullopt), ok);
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
  EXPECT_EQ(setKey(Provider::openrouter, "sk-or-unlisted"),
            Reply(ReplyError{"Orvane couldn't save this change: its journal has run out of numbers."}));
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(Secrets::apiKey(Provider::openrouter), std::nullopt);
}

// The settings window may save and then clear a key before the first call
// is back; the keyring must end as the last request said.
TEST_F(FleetKeys, ASaveAndAClearInFlightTogetherLandInOrder) {
  testing::HeldWork held;
  fleet_->offload = held.launcher();
  const auto send = [this](std::optional<std::string> key) {
    return asio::co_spawn(fleet_->serial().strand(), [this, key] { return fleet_->setAPIKey(Provider::openrouter, key); },
                          asio::use_future);
  };
  auto save = send("sk-or-1");
  auto clear = send(std::nullopt);
  testing::drain(ctx_);
  ASSERT_EQ(held.jobs.size(), 2u);
  std::thread clearing(held.jobs[1]);  // the clear's thread first
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  held.jobs[0]();
  clearing.join();
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return testing::ready(save) && testing::ready(clear); }));
  EXPECT_EQ(save.get(), Reply(ReplyOk{}));
  EXPECT_EQ(clear.get(), Reply(ReplyOk{}));
  EXPECT_EQ(Secrets::apiKey(Provider::openrouter), std::nullopt);
  EXPECT_TRUE(listed().empty());
}

// A per-token turn starts with the saved key, read off the strand.
TEST_F(FleetKeys, APerTokenTurnStartsWithTheSavedKey) {
  ASSERT_EQ(setKey(Provider::openrouter, "sk-or-1"), Reply(ReplyOk{}));
  auto recorder = std::make_shared<testing::RecordingBackend>();
  fleet_->backends = {recorder};
  testing::HeldWork held;
  fleet_->offload = held.launcher();
  onFleet([&]() -> async::awaitable<void> {
    const AgentID agent =
        testing::addAgent(*fleet_, testing::candidateOf(Harness::opencode, BillingAPIKey{Provider::openrouter}));
    testing::queueTurn(*fleet_, agent);
    fleet_->startNext(agent);
    co_return;
  });
  EXPECT_TRUE(recorder->requests.empty());
  ASSERT_EQ(held.jobs.size(), 1u);
  held.release();
  ASSERT_TRUE(testing::pumpUntil(ctx_, [&] { return !recorder->requests.empty(); }));
  EXPECT_EQ(recorder->requests[0].apiKey, "sk-or-1");
}

// The keyring is restarted under a running daemon that made no keyring call
// meanwhile: the first call after it, a per-token turn's read or a save,
// reaches the keyring that answers now; a keyring that is away is named as
// such. Runs in a session bus of its own, whose keyrings it starts and stops.
class FleetKeyringRestarts : public testing::FleetFixture {
 protected:
  Reply setKey(Provider provider, std::optional<std::string> key) {
    return onFleet([&] { return fleet_->setAPIKey(provider, key); });
  }
  // The key a per-token turn on OpenRouter started with, or its failure.
  std::string startPerToken() {
    const size_t before = recorder_->requests.size();
    AgentID agent;
    TurnID turn;
    onFleet([&]() -> async::awaitable<void> {
      agent = testing::addAgent(*fleet_, testing::candidateOf(Harness::opencode, BillingAPIKey{Provider::openrouter}));
      turn = testing::queueTurn(*fleet_, agent);
      fleet_->startNext(agent);
      co_return;
    });
    EXPECT_TRUE(testing::pumpUntil(ctx_, [&] { return testing::turnOf(*fleet_, agent, turn).outcome.has_value(); }));
    if (recorder_->requests.size() > before) return recorder_->requests.back().apiKey.value_or("(no key)");
    const auto& outcome = testing::turnOf(*fleet_, agent, turn).outcome;
    const auto* failed = outcome ? std::get_if<TurnStatusFailed>(&outcome->status) : nullptr;
    return failed ? failed->reason : "(not failed)";
  }
  std::shared_ptr<testing::RecordingBackend> recorder_ = std::make_shared<testing::RecordingBackend>();
};

TEST_F(FleetKeyringRestarts, TheFirstKeyringCallAfterARestartReachesTheNewKeyring) {
  if (!testing::inOwnBus()) return testing::runAgainInOwnBus();
  std::optional<testing::KeyringDaemon> keyring;
  ASSERT_TRUE(testing::startKeyring(keyring));
  backends_ = {recorder_};
  open();
  ASSERT_EQ(setKey(Provider::openrouter, "sk-or-1"), Reply(ReplyOk{}));

  ASSERT_TRUE(testing::startKeyring(keyring));
  EXPECT_EQ(startPerToken(), "sk-or-1") << "a read first";
  ASSERT_EQ(startPerToken(), "sk-or-1") << "the keyring in use before the next restart";
  ASSERT_TRUE(testing::startKeyring(keyring));
  EXPECT_EQ(setKey(Provider::openrouter, "sk-or-2"), Reply(ReplyOk{})) << "a save first";
  EXPECT_EQ(startPerToken(), "sk-or-2");

  // Away, the keyring is named and the key stays listed: it is still saved.
  keyring.reset();
  EXPECT_EQ(startPerToken(),
            "The keyring did not give the OpenRouter API key: it is locked or not running. Unlock it, then ask again.");
  EXPECT_EQ(setKey(Provider::openrouter, "sk-or-3"), Reply(ReplyError{"The keyring did not save the key."}));
  EXPECT_EQ(fleet_->state.settings.apiKeyProviders, std::vector<Provider>{Provider::openrouter});
  ASSERT_TRUE(testing::startKeyring(keyring));
  EXPECT_EQ(startPerToken(), "sk-or-2") << "back";
}

}  // namespace
}  // namespace kelvo
