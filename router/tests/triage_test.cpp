#include "router/triage.h"

#include <gtest/gtest.h>

#include "KelvoCore/async.h"

namespace kelvo {
namespace {

std::string words(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? " lorem" : "lorem";
  return out;
}

TEST(HeuristicTriage, ClassifiesKindDifficultyAndRisk) {
  struct Case {
    std::string text;
    TaskKind kind;
    int64_t difficulty;
    bool risky;
  };
  const Case cases[] = {
      // debug is tested before docs; "typo" is easy: 3 - 1
      {"fix the typo in README", TaskKind::debug, 2, false},
      // test before feature; three hard words, only two count: 2 + 2
      {"Implement a distributed cache from scratch with end-to-end tests", TaskKind::test, 4, false},
      // "race" hits inside "trace"
      {"add a stack trace", TaskKind::feature, 4, false},
      {"deploy to production", TaskKind::ops, 3, true},
      {"what is this?", TaskKind::question, 1, false},
      // "rename" is easy too: 1 - 1 clamps to 1
      {"rename one variable", TaskKind::rename, 1, false},
      // short words stand alone: neither "prefix" nor "circle" is a hit
      {"prefixed circles", TaskKind::feature, 3, false},
      {"the ci job", TaskKind::ops, 3, false},
      {"FIX IT NOW", TaskKind::debug, 3, false},
      // longer words are substrings: "spec" inside "special"
      {"a special thing", TaskKind::test, 2, false},
      {"it doesn't work", TaskKind::debug, 3, false},
      {"why does it hang", TaskKind::explain, 2, false},
      {"", TaskKind::feature, 3, false},
      {words(60), TaskKind::feature, 3, false},
      {words(61), TaskKind::feature, 4, false},
      {words(200), TaskKind::feature, 4, false},
      {words(201), TaskKind::feature, 5, false},
      {"  lorem\t\n lorem \u2003lorem  ", TaskKind::feature, 3, false},
      // hard words add at most two, the clamp is last: 5 + 2 stays 5
      {words(201) + " rewrite everything across the entire tree", TaskKind::feature, 5, false},
      {"update the stripe checkout", TaskKind::feature, 3, true},
  };
  for (const auto& c : cases) {
    Triage t = HeuristicTriage::classify(c.text, {});
    EXPECT_EQ(t.kind, c.kind) << c.text.substr(0, 60);
    EXPECT_EQ(t.difficulty, c.difficulty) << c.text.substr(0, 60);
    EXPECT_EQ(t.risky, c.risky) << c.text.substr(0, 60);
    EXPECT_FALSE(t.needsVision);
    EXPECT_EQ(t.source, Triage::Source::heuristic);
  }
}

TEST(HeuristicTriage, ManyFileNamesAddOne) {
  struct Case {
    std::string text;
    int64_t difficulty;
  };
  const Case cases[] = {
      {"lorem a.py b.py c.py", 3},
      {"lorem a.py b.py c.py d.py", 4},
      {"lorem a.py b.py c.py NOTES.MD", 3},  // the pattern is case-sensitive
      {"lorem a.py b.ts c.go notes.md", 4},
      {"lorem a.pyc b.pyc c.pyc d.pyc", 3},  // the extension must end at a word boundary
  };
  for (const auto& c : cases) EXPECT_EQ(HeuristicTriage::classify(c.text, {}).difficulty, c.difficulty) << c.text;
}

TEST(HeuristicTriage, OnlyImageAttachmentsNeedVision) {
  struct Case {
    std::vector<std::string> attachments;
    bool needsVision;
  };
  const Case cases[] = {
      {{}, false},
      {{"/tmp/shot.PNG"}, true},
      {{"spec.pdf"}, true},
      {{"notes.txt"}, false},
      {{"notes.txt", "/a/b/c.webp"}, true},
      {{"/photos.png/readme"}, false},  // the folder's dot is not the file's
      {{"png"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HeuristicTriage::classify("look at this image.png", c.attachments).needsVision, c.needsVision)
        << (c.attachments.empty() ? "" : c.attachments.back());
}

TEST(HeuristicTriage, TriageAnswersTheClassification) {
  asio::io_context ctx;
  HeuristicTriage triager;
  Triage t = async::runUntilDone(ctx, [&] { return triager.triage("deploy to production", {"a.png"}); });
  EXPECT_EQ(t, HeuristicTriage::classify("deploy to production", std::vector<std::string>{"a.png"}));
}

}  // namespace
}  // namespace kelvo
