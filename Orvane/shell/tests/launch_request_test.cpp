// The command line of a start, and which opened URLs name a folder for new asks.
#include "Orvane/shell/launch_request.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace orvane::shell {
namespace {

TEST(LaunchRequest, ReadsTheToggleAndTheUrlsInOrder) {
  struct Case {
    std::vector<std::string> args;
    LaunchRequest expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--toggle-ask"}, {true, {}, {}}},
      {{"orvane://ask?dir=/a", "orvane://ask?dir=/b"}, {false, {"orvane://ask?dir=/a", "orvane://ask?dir=/b"}, {}}},
      {{"--verbose", "orvane://ask?dir=/a", "--toggle-ask"}, {true, {"orvane://ask?dir=/a"}, {"--verbose"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseArguments(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(CommandLine, HelpVersionAndAMistakeAreReadBeforeAnythingStarts) {
  using Invocation = CommandLine::Invocation;
  struct Case {
    std::vector<std::string> args;
    Invocation invocation;
    std::string mistake;
  };
  const std::vector<Case> cases = {
      {{}, Invocation::app, ""},
      {{"--toggle-ask", "orvane://ask?dir=/a"}, Invocation::app, ""},
      {{"--help"}, Invocation::help, ""},
      {{"-h"}, Invocation::help, ""},
      {{"orvane://ask?dir=/a", "--help"}, Invocation::help, ""},
      {{"--version"}, Invocation::version, ""},
      {{"--frobnicate", "--help"}, Invocation::help, ""},
      {{"--frobnicate"}, Invocation::mistake, "unknown option '--frobnicate'"},
      {{"--toggle-ask", "-x", "--y"}, Invocation::mistake, "unknown option '-x'"},
      {{"--unregister"}, Invocation::unregister, ""},
      {{"--unregister", "--toggle-ask"}, Invocation::mistake, "--unregister takes no other arguments"},
  };
  for (const Case& c : cases) {
    const CommandLine line = readCommandLine(c.args);
    EXPECT_EQ(line.invocation, c.invocation) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.mistake, c.mistake) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(readCommandLine({"--toggle-ask", "orvane://ask?dir=/a"}).request,
            (LaunchRequest{true, {"orvane://ask?dir=/a"}, {}}));
  // The help names every option a start takes.
  for (const char* option : {"--toggle-ask", "orvane://ask?dir=", "--unregister", "--version", "--help"})
    EXPECT_NE(usage().find(option), std::string::npos) << option;
}

TEST(AskTarget, OnlyAnExistingFolderBecomesTheFolderForNewAsks) {
  kelvo::testing::TempDir dir;
  const std::string root = dir.path().string();
  std::filesystem::create_directories(dir / "with space");
  std::ofstream(dir / "notes.txt") << "x";
  struct Case {
    std::string url;
    std::optional<std::string> folder;
  };
  const std::vector<Case> cases = {
      {"orvane://ask?dir=" + root, root},
      {"orvane://ask?dir=" + root + "/", root},
      {"orvane://ask?dir=" + root + "/with%20space", root + "/with space"},
      {"orvane://ask?dir=" + root + "/./with%20space/../with%20space", root + "/with space"},
      {"orvane://ask?dir=/", "/"},
      // A file, a folder that is not there, or no usable value: nothing.
      {"orvane://ask?dir=" + root + "/notes.txt", std::nullopt},
      {"orvane://ask?dir=" + root + "/missing", std::nullopt},
      {"orvane://ask?dir=", std::nullopt},
      {"orvane://ask?dir", std::nullopt},
      {"orvane://ask", std::nullopt},
      {"orvane://ask?other=" + root, std::nullopt},
      {"orvane://ask?dir=relative/folder", std::nullopt},
      // Another host or scheme.
      {"orvane://settings?dir=" + root, std::nullopt},
      {"https://ask?dir=" + root, std::nullopt},
      {"Orvane://ask?dir=" + root, std::nullopt},
      {"", std::nullopt},
      {"--toggle-ask", std::nullopt},
  };
  for (const Case& c : cases) {
    const AskTarget target = askTarget(c.url);
    EXPECT_EQ(target.folder, c.folder) << c.url;
    EXPECT_EQ(target.ignored.empty(), c.folder.has_value()) << c.url;
  }
}

}  // namespace
}  // namespace orvane::shell
