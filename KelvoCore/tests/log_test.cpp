// Log lines carry outside text: what reaches the journal or standard error
// is one printable line however the text was made; without a journal they
// are also kept in a private file.
#include "KelvoCore/log.h"
#include "KelvoCore/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kelvo::log {
namespace {

TEST(LogEscaping, ShowsWhatWouldBreakHideOrDriveALine) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "ask URL: the ask panel on ~/project", "ask URL: the ask panel on ~/project"},
      {"a forged line", "/nonexistent\ncom.marlet.orvane [app] FORGED LINE",
       "/nonexistent\\ncom.marlet.orvane [app] FORGED LINE"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal colour", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"bell and backspace", "\a\b", "\\x07\\x08"},
      {"next line (C1)", "a\xc2\x85" "b", "a\\u0085b"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"right-to-left override", "txt.\xe2\x80\xae" "exe", "txt.\\u202eexe"},
      {"isolate and zero-width space", "\xe2\x81\xa6x\xe2\x80\x8b", "\\u2066x\\u200b"},
      {"byte-order mark", "\xef\xbb\xbfx", "\\ufeffx"},
      {"ill-formed bytes", "a\xff\xfe" "b", "a\\xff\\xfeb"},
      {"a cut sequence", "\xe2\x80", "\\xe2\\x80"},
      {"other scripts stay", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"},
      {"backslashes stay", "C:\\path \\n", "C:\\path \\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.text), c.shown) << c.name;
}

TEST(LogEscaping, ClipsALongMessageBetweenCharactersAndSaysHowMuchWasLeft) {
  struct Case {
    const char* name;
    std::string text;
    size_t kept;  // bytes of the text's shown form before the note
    size_t left;
  };
  const std::string full(kMaxMessageBytes, 'a');
  const Case cases[] = {
      {"exactly the limit", full, kMaxMessageBytes, 0},
      {"one byte over", full + "b", kMaxMessageBytes, 1},
      // The escape of the line break does not fit whole: it is not cut.
      {"an escape at the edge", std::string(kMaxMessageBytes - 1, 'a') + "\nzz", kMaxMessageBytes - 1, 3},
      // Nor is a character of three bytes.
      {"a character at the edge", std::string(kMaxMessageBytes - 2, 'a') + "\xe6\x97\xa5", kMaxMessageBytes - 2, 3},
      {"70 MB", std::string(70'000'000, 'x'), kMaxMessageBytes, 70'000'000 - kMaxMessageBytes},
  };
  for (const Case& c : cases) {
    const std::string shown = escaped(c.text);
    const std::string note = c.left ? " [" + std::to_string(c.left) + " more bytes not logged]" : "";
    EXPECT_EQ(shown.size(), c.kept + note.size()) << c.name;
    EXPECT_TRUE(shown.ends_with(note)) << c.name << ": " << shown.substr(shown.size() - std::min<size_t>(60, shown.size()));
  }
}

// Without a journal the line goes to standard error: one line, escaped.
TEST(LogEscaping, TheLineWrittenToStandardErrorIsOneLine) {
  if (access("/run/systemd/journal/socket", W_OK) == 0) GTEST_SKIP() << "lines go to the journal here";
  testing::TempDir dir;
  const std::string file = (dir / "stderr").string();
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_TRUE(std::freopen(file.c_str(), "w", stderr));
  write("app", Level::info, "ignored \x1b[2J\ncom.marlet.orvane [app] FORGED");
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::FILE* in = std::fopen(file.c_str(), "r");
  ASSERT_TRUE(in);
  std::string written(4096, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), in));
  std::fclose(in);
  EXPECT_EQ(written, "com.marlet.orvane [app] ignored \\x1b[2J\\ncom.marlet.orvane [app] FORGED\n");
}

}  // namespace
}  // namespace kelvo::log

namespace kelvo {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Without a system journal, lines are kept in a private file that starts
// over beside its predecessor once it passes its limit.
TEST(LogFile, KeepsLinesPrivatelyAndRotatesAtItsLimit) {
  if (log::toJournal()) GTEST_SKIP() << "lines go to the system journal here; the file is not used";
  testing::TempDir dir;
  const fs::path file = dir / "logs" / "kelvod.log";
  ASSERT_TRUE(log::keepInFile(file, 160));
  log::error("fleet", "journal write failed (No space left on device)");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  const std::string first = testing::readFile(file);
  EXPECT_NE(first.find(" error [fleet] journal write failed (No space left on device)\n"), std::string::npos) << first;
  EXPECT_EQ(first.substr(0, 2), "20") << "each line starts with its time";

  for (int i = 0; i < 3; ++i) log::info("fleet", "turn started a/" + std::to_string(i));
  const fs::path older = dir / "logs" / "kelvod.log.1";
  ASSERT_TRUE(fs::exists(older));
  EXPECT_NE(testing::readFile(older).find("journal write failed"), std::string::npos);
  EXPECT_LE(fs::file_size(file), 160u);
  EXPECT_NE(testing::readFile(file).find("turn started a/2"), std::string::npos);
  EXPECT_EQ(modeOf(file), 0600u);

  log::keepInFile({});
  const auto size = fs::file_size(file);
  log::info("fleet", "after the file was let go");
  EXPECT_EQ(fs::file_size(file), size);
}

}  // namespace
}  // namespace kelvo
