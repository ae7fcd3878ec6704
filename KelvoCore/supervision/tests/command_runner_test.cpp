/*
 * Checks runCommand against real programs: how arguments, exit codes and the two output streams
 * come back.
 */
#include "KelvoCore/supervision/command_runner.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(RunCommand, ArgumentsReachTheProgramUnsplitAndOutputsAreKeptApart) {
  struct Row {
    std::vector<std::string> argv;
    CommandResult result;
  };
  // An unexpanded $(id) and * show that no shell sits in between. Death by a signal reads as 128
  // plus its number, so SIGTERM (15) gives 143.
  const Row rows[] = {
      {{"printf", "%s|", "a b", "$(id)", ";", "*"}, {0, "a b|$(id)|;|*|", ""}},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, {3, "out\n", "err\n"}},
      {{"sh", "-c", "kill -TERM $$"}, {128 + 15, "", ""}},
      {{"cat"}, {0, "", ""}},  // standard input is the null device
  };
  for (const auto& row : rows) EXPECT_EQ(runCommand(row.argv), row.result) << row.argv[0];
}

TEST(RunCommand, AMissingProgramReads127) {
  auto r = runCommand({"/nonexistent/systemctl", "--user"});
  EXPECT_EQ(r.exitCode, 127);
  EXPECT_NE(r.err.find("/nonexistent/systemctl"), std::string::npos);
}

TEST(RunCommand, LongOutputIsCutWithoutBlockingTheProgram) {
  // 300000 bytes exceed the 65536 kept; the rest must still be drained, or head would block on a
  // full pipe and done would not arrive.
  auto r = runCommand({"sh", "-c", "head -c 300000 /dev/zero; echo done >&2"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), 64u * 1024u);
  EXPECT_EQ(r.err, "done\n");
}

}  // namespace
}  // namespace kelvo
