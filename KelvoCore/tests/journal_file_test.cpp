#include "KelvoCore/journal_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "testing/temp_dir.h"

namespace kelvo {
namespace {

using testing::TempDir;

std::vector<std::string> lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  JournalFile::forEachLine(p, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(JournalFile, CreatesPrivateFolderAndFile) {
  TempDir dir;
  auto path = dir / "a/b/journal.jsonl";
  JournalFile file(path);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(lines(path).empty());
  file.append("one");
  file.append("two");
  EXPECT_EQ(lines(path), (std::vector<std::string>{"one", "two"}));
}

TEST(JournalFile, ReadingSkipsBlankLinesAndJoinsLinesAcrossBlocks) {
  TempDir dir;
  std::string big(1536 * 1024, 'x');
  auto path = dir.write("j", "a\n\n\n" + big + "\nb\n\n");
  EXPECT_EQ(lines(path), (std::vector<std::string>{"a", big, "b"}));
  EXPECT_TRUE(lines(dir / "missing").empty());
}

// A crash can stop a write anywhere. Whatever prefix survived, reopening must
// keep every complete line and put the next append on a line of its own.
TEST(JournalFile, EveryCutOfTheLastTwoLinesRecovers) {
  TempDir dir;
  const std::vector<std::string> written = {"first line", "second", "third line here"};
  std::string full;
  for (const auto& l : written) full += l + "\n";
  const size_t tailStart = written[0].size() + 1;
  for (size_t cut = tailStart; cut <= full.size(); ++cut) {
    auto path = dir.write("cut.jsonl", full.substr(0, cut));
    std::vector<std::string> complete;
    size_t at = 0;
    for (const auto& l : written) {
      at += l.size() + 1;
      if (at <= cut) complete.push_back(l);
    }
    {
      JournalFile file(path);
      file.append("next");
    }
    complete.push_back("next");
    EXPECT_EQ(lines(path), complete) << "cut at byte " << cut;
  }
}

TEST(JournalFile, FailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  auto path = dir / "j";
  {
    JournalFile file(path);
    file.append("kept");
  }
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    JournalFile file(path);
    rlimit lim{10, 10};  // the next line crosses the size limit
    setrlimit(RLIMIT_FSIZE, &lim);
    try {
      file.append("this line is far longer than the limit allows");
    } catch (const std::system_error&) {
      _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the append should have failed";
  EXPECT_EQ(testing::readFile(path), "kept\n");
}

// Lines appended together stay together: when the write stops part way
// (here the first line fits under the size limit, the second does not),
// neither of them stays.
TEST(JournalFile, LinesAppendedTogetherFailTogether) {
  TempDir dir;
  auto path = dir / "j";
  {
    JournalFile file(path);
    file.append("kept");
  }
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    JournalFile file(path);
    rlimit lim{12, 12};
    setrlimit(RLIMIT_FSIZE, &lim);
    try {
      file.append(std::vector<std::string>{"fits", "does not fit"});
    } catch (const std::system_error&) {
      _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the append should have failed";
  EXPECT_EQ(testing::readFile(path), "kept\n");

  JournalFile file(path);
  file.append(std::vector<std::string>{"one", "two"});
  EXPECT_EQ(testing::readFile(path), "kept\none\ntwo\n");
}

// Every line whose append returned must survive a SIGKILL of the writer.
TEST(JournalFile, AcknowledgedLinesSurviveKill) {
  TempDir dir;
  auto path = dir / "j";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    JournalFile file(path);
    for (int i = 0;; ++i) {
      std::string line = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(200, 'p') + "\"}";
      file.append(line);
      std::string ack = std::to_string(i) + "\n";
      if (write(fds[1], ack.data(), ack.size()) < 0) _exit(1);
    }
  }
  close(fds[1]);
  std::set<std::string> acked;
  std::string buf;
  char c;
  while (acked.size() < 50 && read(fds[0], &c, 1) == 1) {
    if (c == '\n') {
      acked.insert(buf);
      buf.clear();
    } else {
      buf.push_back(c);
    }
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fds[0]);

  JournalFile reopened(path);  // cuts any torn line
  std::set<std::string> present;
  for (const auto& l : lines(path)) {
    auto n = l.substr(5, l.find(',') - 5);
    present.insert(n);
  }
  for (const auto& n : acked) EXPECT_TRUE(present.count(n)) << "line " << n << " was acknowledged but lost";
}

}  // namespace
}  // namespace kelvo
