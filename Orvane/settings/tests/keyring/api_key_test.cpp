// An API key through the Privacy tab, the real kelvod and a real
// gnome-keyring: the test command runs it in a private session bus with an
// unlocked keyring of its own.
#include <gtest/gtest.h>

#include "KelvoCore/secrets.h"
#include "Orvane/settings/privacy_tab.h"
#include "Orvane/settings/tests/real_daemon.h"
#include "testing/component.h"
#include "testing/keyring_ready.h"

namespace orvane::settings {
namespace {

using namespace kelvo;

TEST_F(RealDaemon, AKeyIsSavedTrimmedToTheKeyringAndRemoved) {
  std::string why;
  const bool ready = kelvo::testing::keyringReady(why);
  KELVO_REQUIRE_COMPONENT("keyring", ready, why);
  if (Secrets::apiKey(Provider::openrouter)) GTEST_SKIP() << "a real OpenRouter key is saved here";
  start();
  auto& privacy = open<PrivacyTab>(SettingsController::privacy);
  privacy.setProvider(4);
  ASSERT_EQ(privacy.keyLabel(), "OpenRouter API key");
  privacy.setKey("  sk-or-settings-1 \n");
  privacy.saveKey();
  ASSERT_TRUE(waitUntil([&] { return privacy.result() == "Saved to the keyring."; }, 60000)) << privacy.result().toStdString();
  EXPECT_TRUE(privacy.key().isEmpty());
  EXPECT_EQ(Secrets::apiKey(Provider::openrouter), "sk-or-settings-1");
  ASSERT_TRUE(waitUntil([&] { return privacy.canRemove(); }, 60000)) << "listed once the event came";

  privacy.removeKey();
  ASSERT_TRUE(waitUntil([&] { return privacy.result() == "Removed." && !privacy.canRemove(); }, 60000));
  EXPECT_EQ(Secrets::apiKey(Provider::openrouter), std::nullopt);
  // The key is nowhere in the journal.
  const std::string journal = kelvo::testing::readFile(dir / "data" / "journal.jsonl");
  EXPECT_EQ(journal.find("sk-or-settings"), std::string::npos);
}

}  // namespace
}  // namespace orvane::settings
