// The inbox's drafts and the hold on its keys, as plain values: who owns
// which text, what is kept when an owner goes, and which keys end a hold.
#include "Orvane/inbox/drafts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::inbox {
namespace {

TEST(Drafts, EachOwnerReadsOnlyItsOwnText) {
  Drafts drafts;
  drafts.write("q:a", "Claude (A)", "alpha words");
  drafts.write("a:x", "Codex (X)", "fix the top tests");
  EXPECT_EQ(drafts.text("q:a"), "alpha words");
  EXPECT_EQ(drafts.text("q:b"), "") << "a card arriving later starts empty";
  EXPECT_EQ(drafts.text("a:y"), "");
  EXPECT_EQ(drafts.who("a:x"), "Codex (X)");
  drafts.write("q:a", "Claude (A)", "");
  EXPECT_EQ(drafts.owners(), std::vector<std::string>{"a:x"}) << "emptied is forgotten";
  drafts.forget("a:x");
  EXPECT_TRUE(drafts.owners().empty());
}

// Texts whose owners went pile up newest first; none replaces another, and
// each goes only when put away. A note with nothing typed lasts as long as
// its hold.
TEST(Drafts, KeptTextsStayUntilPutAway) {
  Drafts drafts;
  drafts.write("q:a", "Claude (A)", "use port");
  drafts.write("q:b", "Claude (B)", "beta");
  const auto a = drafts.keep("q:a", "Not sent: A.", false);
  const auto b = drafts.keep("q:b", "Not sent: B.", false);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(drafts.keep("q:c", "Not sent: C.", false)) << "nothing typed, no field with the keys";
  const auto c = drafts.keep("q:c", "Not sent: C.", true);
  ASSERT_TRUE(c);
  EXPECT_EQ(drafts.kept(),
            (std::vector<KeptText>{
                {*c, "", "Not sent: C."}, {*b, "beta", "Not sent: B."}, {*a, "use port", "Not sent: A."}}));
  EXPECT_EQ(drafts.text("q:a"), "") << "the owner's draft went with it";
  EXPECT_TRUE(drafts.dropEmpty());
  EXPECT_FALSE(drafts.dropEmpty());
  EXPECT_TRUE(drafts.putAway(*b));
  EXPECT_FALSE(drafts.putAway(*b));
  ASSERT_EQ(drafts.kept().size(), 1u);
  EXPECT_EQ(drafts.kept()[0].text, "use port");
}

// Keys typed at the times given (seconds) after the field went at 0: which
// of them end the hold. Letters inside a run of typing never do, whatever
// they are; j or k after a pause does.
TEST(KeyHold, OnlyJOrKAfterAPauseEndsIt) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, double>> keys;
    int endsAt;  // index of the key that ends the hold, -1: none
  };
  auto typed = [](const std::string& text, double from, double gap) {
    std::vector<std::pair<std::string, double>> keys;
    for (size_t i = 0; i < text.size(); ++i) keys.emplace_back(text.substr(i, 1), from + gap * static_cast<double>(i));
    return keys;
  };
  const std::vector<Case> cases = {
      {"ok, keep 1 file", typed(" ok, keep 1 file", 0.2, 0.15), -1},
      {"okay, take 2 of them, slowly", typed("okay, take 2 of them", 0.1, 0.6), -1},
      {"j at once", {{"j", 0.3}}, -1},
      {"j after a pause", {{"j", 1.2}}, 0},
      {"k after the typing paused", {{"a", 0.5}, {"s", 0.8}, {"k", 1.9}}, 2},
      {"a pause then a letter, then j at once", {{"x", 1.5}, {"j", 1.7}}, -1},
      {"a pause then another letter", {{"e", 3.0}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyHold hold;
    hold.start(0);
    int endedAt = -1;
    for (size_t i = 0; i < c.keys.size() && endedAt < 0; ++i)
      if (hold.endsHold(c.keys[i].first, c.keys[i].second)) endedAt = static_cast<int>(i);
    EXPECT_EQ(endedAt, c.endsAt);
  }
  KeyHold hold;
  hold.start(0);
  hold.end();
  EXPECT_FALSE(hold.held()) << "a move that is not a letter";
  EXPECT_FALSE(hold.endsHold("j", 5)) << "nothing to end";
}

}  // namespace
}  // namespace orvane::inbox
