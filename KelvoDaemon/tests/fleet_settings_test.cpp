/*
 * Sends settings and key changes to a Fleet opened on the fixture's journal, then checks both the
 * reply and what the fleet's state holds. Sent settings are not stored as they come: numbers are
 * clamped, rules are matched to their text, bad servers are dropped and the provider list is
 * ignored. Tests that save more than once depend on the order, since each request is judged
 * against the settings the one before left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/fleet_fixture.h"
#include "router/rule_compiler.h"

namespace kelvo {
namespace {

class SettingsRequest : public testing::FleetFixture {
 protected:
  void SetUp() override { open(); }

  // The result refers to the fleet's live state, not to a copy, so a later save shows through a
  // reference kept from an earlier one.
  const Settings& save(const Settings& sent) {
    EXPECT_EQ(fleet_->settings(sent), Reply(ReplyOk{}));
    return fleet_->state.settings;
  }
  Reply setKey(Provider provider, std::optional<std::string> key) {
    return onFleet([&] { return fleet_->setAPIKey(provider, key); });
  }
};

TEST_F(SettingsRequest, NumbersAreClampedToTheirRanges) {
  struct Case {
    double undo, threshold;
    double storedUndo, storedThreshold;
  };
  // Undo is held to 0 through 10 and the threshold to 0.5 through 1.0: 25 becomes 10, and 0.2
  // becomes 0.5. NaN ends at the lower bound of each, and both bounds are themselves accepted.
  const Case cases[] = {
      {-1, 0.2, 0, 0.5},  {25, 1.5, 10, 1.0},   {3.5, 0.8, 3.5, 0.8},
      {0, 0.5, 0, 0.5},   {10, 1.0, 10, 1.0},   {std::nan(""), std::nan(""), 0, 0.5},
  };
  for (const auto& c : cases) {
    Settings sent;
    sent.undoSeconds = c.undo;
    sent.planCapThreshold = c.threshold;
    const Settings& stored = save(sent);
    EXPECT_EQ(stored.undoSeconds, c.storedUndo) << c.undo;
    EXPECT_EQ(stored.planCapThreshold, c.storedThreshold) << c.threshold;
  }
}

TEST_F(SettingsRequest, RulesAreCompiledWhenTheirTextChanged) {
  const std::string text = "Use Codex for tests";
  const std::vector<Rule> compiled = RuleCompiler::compile(text).rules;
  ASSERT_EQ(compiled.size(), 1u);
  Rule other = compiled[0];
  // A different id is enough to tell the sent list from a freshly compiled one in the checks
  // below.
  other.id = "sent-by-the-app";

  Settings sent;
  sent.rulesText = text;
  sent.rules = {other};
  EXPECT_EQ(save(sent).rules, compiled) << "a new text is compiled whatever rules come with it";
  // The text now equals the one stored by the save above, so this time the sent list is kept.
  // Swapping these two lines would break both checks.
  EXPECT_EQ(save(sent).rules, std::vector<Rule>{other}) << "the same text keeps the sent rules";
  sent.rules = {};
  EXPECT_EQ(save(sent).rules, compiled) << "no rules for a text that has some";
  sent.rulesText = "";
  sent.rules = {other};
  EXPECT_EQ(save(sent).rules, std::vector<Rule>{}) << "rules without a text";
}

TEST_F(SettingsRequest, InvalidAndRepeatedServersAreDropped) {
  // The two build servers differ only in host, so the shared name makes the second a repeat and
  // the first one stays. The host of badCI starts with a dash, and dropping it must not use up the
  // name: the valid ci after it is kept.
  const Server build1{"build", "me@build-1", "/srv"}, build2{"build", "me@build-2", "/srv"},
      badCI{"ci", "-oProxyCommand=touch /tmp/x", "/srv"}, ci{"ci", "ci.example.org", "~/work"};
  ASSERT_FALSE(badCI.isValid());
  Settings sent;
  sent.servers = {build1, build2, badCI, ci};
  EXPECT_EQ(save(sent).servers, (std::vector<Server>{build1, ci}));
}

TEST_F(SettingsRequest, TheKeyListIsNotTheAppsToChange) {
  Settings sent;
  sent.apiKeyProviders = {Provider::openai};
  sent.privacyMode = true;
  const Settings& stored = save(sent);
  EXPECT_TRUE(stored.apiKeyProviders.empty());
  EXPECT_TRUE(stored.privacyMode);
}

TEST_F(SettingsRequest, OnlyARealChangeIsJournalled) {
  Settings sent;
  sent.undoSeconds = 4;
  save(sent);
  const int64_t seq = fleet_->state.seq;
  ASSERT_EQ(seq, 1);
  save(sent);
  sent.undoSeconds = 4;
  sent.apiKeyProviders = {Provider::xai};  // ignored, so still the same
  save(sent);
  EXPECT_EQ(fleet_->state.seq, seq);
}

// With no Secret Service to reach, storing fails and nothing changes; a
// removal that cannot delete is not the person's problem.
TEST_F(SettingsRequest, AKeyTheKeyringDidNotSaveIsReportedAndNotListed) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-test-bus", 1);
  EXPECT_EQ(setKey(Provider::openai, "sk-not-saved"), Reply(ReplyError{"The keyring did not save the key."}));
  EXPECT_EQ(fleet_->state.seq, 0);
  EXPECT_EQ(setKey(Provider::openai, std::nullopt), Reply(ReplyOk{}));
  EXPECT_EQ(fleet_->state.seq, 0) << "the list did not change";
}

// A change the journal did not take is an error, and nothing of it stays.
TEST_F(SettingsRequest, AChangeTheJournalDidNotTakeIsAnError) {
  Settings listed = fleet_->state.settings;
  listed.apiKeyProviders = {Provider::openai};
  // Emitted directly because a settings request ignores the provider list, so it could not put
  // openai there.
  fleet_->emit(EventSettingsChanged{listed});
  breakJournal();
  const Reply notSaved = ReplyError{"Orvane couldn't save this change: its journal has run out of numbers."};
  Settings sent = fleet_->state.settings;
  sent.undoSeconds = 5;
  EXPECT_EQ(fleet_->settings(sent), notSaved);
  EXPECT_EQ(fleet_->state.settings, listed);
  // Unlisting comes before the keyring's delete, so a failed write leaves
  // the key where the list says it is.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-test-bus", 1);
  EXPECT_EQ(setKey(Provider::openai, std::nullopt), notSaved);
  EXPECT_EQ(fleet_->state.settings.apiKeyProviders, listed.apiKeyProviders);
}

}  // namespace
}  // namespace kelvo
