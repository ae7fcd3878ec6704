#include "router/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KelvoCore/witness.h"

namespace kelvo {
namespace {

// The quick test may let through what sameFile refuses, never the reverse:
// a wrong "no" would hide the agent that last edited a file.
TEST(FileNames, NeverRulesOutAPairThatSameFileAccepts) {
  struct Case {
    std::string named, changed;
    bool same;  // what sameFile answers
  };
  const std::vector<Case> cases = {
      {"src/module3.ts", "src/module3.ts", true},
      {"module3.ts", "src/module3.ts", true},
      {"SRC/Module3.TS", "src/module3.ts", true},
      {"src/module3.ts", "/home/ann/app/src/module3.ts", true},
      {"src\\module3.ts", "src/module3.ts", true},
      {" src/module3.ts/ ", "src/module3.ts", true},
      {"src/module3.ts", "src/module7.ts", false},
      {"src/module3.ts", "src/module3.md", false},
      {"src/module3.ts", "src/util/strings.ts", false},
      {"lib/module3.ts", "src/module3.ts", false},  // same last component, another folder
      {"", "src/a.ts", false},
      {"a.ts", "/", false},
      {"Straße.md", "STRASSE.md", true},   // folding changes the length
      {"\u212Aelvin.md", "kelvin.md", true},  // the Kelvin sign folds to "k"
      {"docs/\u00C9t\u00E9.md", "docs/\u00E9t\u00E9.md", true},
      {"docs/\u00E9t\u00E9.md", "docs/ete.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named + " | " + c.changed);
    ASSERT_EQ(Witness::sameFile(c.named, c.changed), c.same);
    if (c.same) {
      EXPECT_TRUE(FileNames::maySame(c.named, c.changed));
      EXPECT_TRUE(FileNames::maySame(c.changed, c.named));
    }
  }
  // And it does rule out the common plain-ASCII misses.
  EXPECT_FALSE(FileNames::maySame("src/module3.ts", "src/module7.ts"));
  EXPECT_FALSE(FileNames::maySame("src/module3.ts", "src/util/strings.ts"));
}

}  // namespace
}  // namespace kelvo
