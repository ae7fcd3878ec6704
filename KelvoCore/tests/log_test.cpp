#include "KelvoCore/log.h"
#include "KelvoCore/log_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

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
