#include "agents/transcript_text.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "KelvoCore/json.h"
#include "agents/session_file.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using LineList = std::optional<std::vector<std::string>>;
using Text = std::optional<std::string>;

Text userTextOf(const char* message) {
  if (!message) return TranscriptText::userText(nullptr);
  const json::Value v = json::parse(message);
  return TranscriptText::userText(&v);
}

TEST(TranscriptText, UserText) {
  const std::pair<const char*, Text> cases[] = {
      {R"({"role":"user","content":"fix the build"})", "fix the build"},
      {R"({"content":""})", ""},
      {R"({"content":[{"type":"text","text":"one"},{"type":"image","source":{}},{"type":"text","text":"two"}]})",
       "one\ntwo"},
      {R"({"content":[{"type":"text"},{"type":"text","text":"only"},{"type":"text","text":7}]})", "only"},
      {R"({"content":[{"type":"text","text":"see"},{"type":"tool_result","content":"ok"}]})", std::nullopt},
      {R"({"content":[{"type":"text","text":"x"},"loose"]})", std::nullopt},
      {R"({"content":[{"type":"image"}]})", std::nullopt},
      {R"({"content":[{"type":"text","text":""}]})", std::nullopt},
      {R"({"content":[]})", std::nullopt},
      {R"({"content":42})", std::nullopt},
      {R"({"role":"user"})", std::nullopt},
      {R"("just text")", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(userTextOf(message), text) << (message ? message : "(absent)");
}

TEST(TranscriptText, CodexText) {
  const std::pair<const char*, Text> cases[] = {
      {R"([{"type":"input_text","text":"a"},{"type":"input_image"},{"type":"input_text","text":"b"}])", "a\nb"},
      {R"([{"type":"output_text","text":"a"}])", std::nullopt},
      {R"([{"type":"input_text","text":3}])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([{"type":"input_text","text":"a"},1])", std::nullopt},
      {R"({"type":"input_text","text":"a"})", std::nullopt},
  };
  for (const auto& [content, text] : cases) {
    const json::Value v = json::parse(content);
    EXPECT_EQ(TranscriptText::codexText(&v), text) << content;
  }
  EXPECT_EQ(TranscriptText::codexText(nullptr), std::nullopt);
}

TEST(TranscriptText, IsMeta) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {" \n\t \u2028\r\n", true},
      {"  \n<command-name>/clear</command-name>", true},
      {"<local-command-stdout></local-command-stdout>", true},
      {"<environment_context>\n  <cwd>/x</cwd>", true},
      {"# AGENTS.md instructions for /x", true},
      {"Caveat: The messages below were generated", true},
      {"[Request interrupted by user]", true},
      {"This session is being continued from a previous conversation", true},
      {"<user_shell_command>ls</user_shell_command>", true},
      {"caveat: lower case is the user's own", false},
      {"Note. Caveat: in the middle", false},
      {"<commands are fun", false},
      {"fix the login page", false},
  };
  for (const auto& [text, meta] : cases) EXPECT_EQ(TranscriptText::isMeta(text), meta) << text;
}

class LinesTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& content) { return tmp_.write("f.jsonl", content); }
  testing::TempDir tmp_;
};

TEST_F(LinesTest, Windows) {
  using Reader = LineList (*)(const fs::path&, size_t);
  const Reader head = &Lines::head, tail = &Lines::tail;
  struct Case {
    Reader read;
    std::string content;
    size_t bytes;
    LineList lines;
  };
  const Case cases[] = {
      {head, "", 64, std::nullopt},
      {head, "a\nbb\n\n\nccc", 64, LineList{{"a", "bb", "ccc"}}},
      {head, "\na\r\nb\r\n", 64, LineList{{"a\r", "b\r"}}},
      {head, "a\nbb\n", 5, LineList{{"a"}}},  // exactly the window: the last line may be cut, even if whole
      {head, "a\nbbbb\nc\n", 5, LineList{{"a"}}},
      {head, "abcdef", 3, LineList{std::vector<std::string>{}}},
      {head, "a\n", 0, std::nullopt},
      {tail, "", 64, std::nullopt},
      {tail, "a\nbb\nccc", 64, LineList{{"a", "bb", "ccc"}}},
      {tail, "a\nbb\nccc", 8, LineList{{"a", "bb", "ccc"}}},
      {tail, "a\nbb\nccc\n", 6, LineList{{"ccc"}}},  // the window starts at "bb", a whole line, still dropped
      {tail, "a\nbb\nccc\n", 3, LineList{std::vector<std::string>{}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.read(file(c.content), c.bytes), c.lines)
        << (c.read == head ? "head " : "tail ") << c.content << "/" << c.bytes;
}

TEST_F(LinesTest, OnlyRegularFilesAreRead) {
  EXPECT_EQ(Lines::head(tmp_ / "missing", 64), std::nullopt);
  EXPECT_EQ(Lines::head(tmp_.path(), 64), std::nullopt);

  // A FIFO without a writer would block a plain open forever.
  const fs::path fifo = tmp_ / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Lines::head(fifo, 64), std::nullopt);
  EXPECT_EQ(Lines::tail(fifo, 64), std::nullopt);
  EXPECT_EQ(SessionFile::readWhole(fifo), std::nullopt);

  const fs::path target = file("{\"a\":1}\n");
  fs::create_symlink(target, tmp_ / "link.jsonl");
  EXPECT_EQ(Lines::head(tmp_ / "link.jsonl", 64), std::nullopt);
  EXPECT_EQ(SessionFile::readWhole(tmp_ / "link.jsonl"), std::nullopt);
  EXPECT_EQ(SessionFile::readWhole(target), "{\"a\":1}\n");
}

TEST_F(LinesTest, WholeReadsAreBounded) {
  const fs::path big = tmp_ / "big.json";
  { std::ofstream(big) << "{}"; }
  fs::resize_file(big, SessionFile::kWholeLimit + 1);
  EXPECT_EQ(SessionFile::readWhole(big), std::nullopt);
  fs::resize_file(big, 700ull << 20);  // sparse: only the window is ever read
  auto head = Lines::head(big, 16);
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->empty());
}

TEST(SessionFile, ObjectsAndMembers) {
  EXPECT_EQ(SessionFile::object("[1,2]"), std::nullopt);
  EXPECT_EQ(SessionFile::object("{\"a\":"), std::nullopt);
  // A stray byte costs the byte, not the line.
  auto doc = SessionFile::object("{\"t\":\"caf\xE9\",\"f\":true,\"g\":1,\"o\":{}}");
  ASSERT_TRUE(doc.has_value());
  ASSERT_NE(SessionFile::text(*doc, "t"), nullptr);
  EXPECT_EQ(*SessionFile::text(*doc, "t"), "caf\uFFFD");
  EXPECT_TRUE(SessionFile::flag(*doc, "f"));
  EXPECT_FALSE(SessionFile::flag(*doc, "g"));
  EXPECT_EQ(SessionFile::text(*doc, "g"), nullptr);
  EXPECT_NE(SessionFile::objectMember(*doc, "o"), nullptr);
  EXPECT_EQ(SessionFile::objectMember(*doc, "t"), nullptr);
}

}  // namespace
}  // namespace kelvo
