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
  const auto a = drafts.keep("q:a", "Claude (A)", "Not sent: A.", false);
  const auto b = drafts.keep("q:b", "Claude (B)", "Not sent: B.", false);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(drafts.keep("q:c", "Claude (C)", "Not sent: C.", false)) << "nothing typed, no field with the keys";
  const auto c = drafts.keep("q:c", "Claude (C)", "Not sent: C.", true);
  ASSERT_TRUE(c);
  EXPECT_EQ(drafts.kept(), (std::vector<KeptText>{{*c, "", "Not sent: C.", "Claude (C)"},
                                                  {*b, "beta", "Not sent: B.", "Claude (B)"},
                                                  {*a, "use port", "Not sent: A.", "Claude (A)"}}));
  EXPECT_EQ(drafts.text("q:a"), "") << "the owner's draft went with it";
  // Typed on after its owner went: the rest of the sentence joins it.
  EXPECT_TRUE(drafts.append(*a, " 8080"));
  EXPECT_FALSE(drafts.append(999, "x"));
  EXPECT_TRUE(drafts.dropEmpty());
  EXPECT_FALSE(drafts.dropEmpty());
  EXPECT_TRUE(drafts.putAway(*b));
  EXPECT_FALSE(drafts.putAway(*b));
  ASSERT_EQ(drafts.kept().size(), 1u);
  EXPECT_EQ(drafts.kept()[0].text, "use port 8080");
}

}  // namespace
}  // namespace orvane::inbox
