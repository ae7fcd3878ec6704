#include "KelvoCore/witness.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

using Names = std::vector<std::string>;

TEST(Witness, ChecksNamedAndClaimedFilesAgainstChanges) {
  struct Case {
    std::string ask, summary;
    Names changed;
    WitnessVerdict verdict;
    Names missed;
  };
  const auto confirmed = WitnessVerdict::confirmed, missed = WitnessVerdict::missed,
             uncheckable = WitnessVerdict::uncheckable;
  const Case cases[] = {
      {"fix the crash in App.ts", "", {}, missed, {"App.ts"}},
      {"fix the crash in App.ts", "", {"/Users/me/proj/src/App.ts"}, confirmed, {}},
      {"Why does App.ts crash when I fix it?", "", {}, uncheckable, {}},
      {"explain `src/App.ts` and fix it", "", {}, uncheckable, {}},
      {"  What is wrong with fix.py", "", {}, uncheckable, {}},
      {"look at App.ts", "", {}, uncheckable, {}},  // no edit word
      {"", "I did not change App.ts.", {}, uncheckable, {}},
      {"", "Updated App.ts and src/model.py.", {"src/App.ts"}, missed, {"src/model.py"}},
      {"", "Updated App.ts and src/model.py.", {"src/App.ts", "src/model.py"}, confirmed, {}},
      {"refactor things", "All good, nothing else to report.", {}, uncheckable, {}},
      {"", "The updater reads app.py.", {}, uncheckable, {}},  // "updater" is not a claim
      {"", "Fixed a.py! I did not touch b.py. Added c.rs", {"a.py"}, missed, {"c.rs"}},
      {"", "I did not edit x.py\r\nUpdated y.py.", {}, uncheckable, {}},  // CR LF ends no sentence
      {"update main.go", "Rewrote cmd/main.go. Also fixed util.go.", {"cmd/main.go"}, missed, {"util.go"}},
      // A longer name replaces a bare one it matches, never the other way round.
      {"fix App.ts", "Updated src/App.ts.", {}, missed, {"src/App.ts"}},
      {"fix src/App.ts", "Updated App.ts.", {}, missed, {"src/App.ts", "App.ts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ask + " | " + c.summary);
    Witness w = Witness::check(c.ask, c.summary, c.changed);
    EXPECT_EQ(w.verdict, c.verdict);
    EXPECT_EQ(w.missed, c.missed);
  }
}

TEST(Witness, FindsFileNamesInText) {
  struct Case {
    std::string text;
    Names names;
  };
  const std::string emoji = "\U0001F642";  // two UTF-16 code units, four bytes
  const Case cases[] = {
      {"see https://example.com/docs/app.ts and lib/util.ts", {"lib/util.ts"}},
      {"`README.MD` and README.MD", {"README.MD"}},
      {"README.MD alone", {}},
      {"/Users/me/src/app.py and ~/x/a.rs", {"Users/me/src/app.py", "x/a.rs"}},
      {"app.test.tsx, file.ts.bak, notes.txt", {"app.test.tsx"}},
      {"me@x.ts, `a@b.ts`, x.txt, `y.txt`, `.ts`", {}},
      {"`my file.ts` and `../x.ts`", {"file.ts", "x.ts"}},  // the spans fail, the prose inside does not
      // The URL window is 16 UTF-16 code units, not bytes.
      {"x://" + emoji + emoji + emoji + emoji + emoji + emoji + " a.ts", {}},
      {"x://" + emoji + emoji + emoji + emoji + emoji + emoji + emoji + "a.ts", {"a.ts"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Witness::paths(c.text), c.names) << c.text;

  std::string many;
  for (int i = 0; i < 20; ++i) many += "f" + std::to_string(i) + ".ts ";
  EXPECT_EQ(Witness::paths(many).size(), 8u);
  EXPECT_EQ(Witness::paths("`" + many + "`" + many).size(), 8u);
  std::string claims = "Updated";
  for (int i = 0; i < 20; ++i) claims += " g" + std::to_string(i) + ".py";
  EXPECT_EQ(Witness::check("", claims, {}).missed.size(), 8u);
}

TEST(Witness, SameFileByPathSuffixOrBareName) {
  struct Case {
    std::string named, changed;
    bool same;
  };
  const Case cases[] = {
      {"App.ts", "/Users/me/proj/src/App.ts", true},
      {"src/App.ts", "other/App.ts", false},
      {"src\\app.ts", "src/App.ts", true},
      {"app.ts", "src/APP.TS", true},
      {" src/app.ts/ ", "SRC/APP.TS", true},
      {"pp.ts", "src/App.ts", false},
      {"src/App.ts", "App.ts", false},
      {"", "App.ts", false},
      {"/", "/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Witness::sameFile(c.named, c.changed), c.same) << c.named << " vs " << c.changed;
}

TEST(Witness, SentencesForTheUserAndTheAgent) {
  Names eight;
  for (int i = 1; i <= 8; ++i) eight.push_back("n" + std::to_string(i) + ".py");
  EXPECT_EQ(Witness::fact({"a.py"}), "a.py was named and this turn did not edit it.");
  EXPECT_EQ(Witness::fact({"a.py", "b.py", "c.py"}), "a.py, b.py and c.py were named and this turn did not edit them.");
  EXPECT_EQ(Witness::fact(eight),
            "n1.py, n2.py, n3.py, n4.py, n5.py, n6.py and 2 more were named and this turn did not edit them.");
  EXPECT_EQ(Witness::fact({"\x1B[31m" + std::string(100, 'x') + ".py"}),
            std::string(79, 'x') + "… was named and this turn did not edit it.");

  EXPECT_EQ(Witness::followUp({"a.py", "b.py"}),
            "The files named last time were not edited: a.py, b.py. Edit them, or say which file changed.");
  EXPECT_EQ(Witness::followUp(eight),
            "The files named last time were not edited: n1.py, n2.py, n3.py, n4.py, n5.py, n6.py and 2 more. "
            "Edit them, or say which file changed.");
  EXPECT_TRUE(Witness::isFollowUp(Witness::followUp({"a.py"})));
  EXPECT_FALSE(Witness::isFollowUp("the files named last time were not edited: a.py"));
}

TEST(Witness, LineAndJson) {
  Witness w{WitnessVerdict::missed, {"a.ts", "src/b.py"}};
  EXPECT_EQ(w.line(), "named files were not edited");
  EXPECT_EQ((Witness{WitnessVerdict::confirmed, {}}.line()), "files match");
  EXPECT_EQ(Witness{}.line(), std::nullopt);

  EXPECT_EQ(json::encode(w), R"({"verdict":"missed","missed":["a.ts","src/b.py"]})");
  EXPECT_EQ(json::decode<Witness>(json::encode(w)), w);
  EXPECT_THROW(json::decode<Witness>(R"({"verdict":"missed"})"), json::DecodeError);
  EXPECT_THROW(json::decode<Witness>(R"({"verdict":"Missed","missed":[]})"), json::DecodeError);
}

}  // namespace
}  // namespace kelvo
