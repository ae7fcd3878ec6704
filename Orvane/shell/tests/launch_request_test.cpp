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

// An ask link with a "dir" value shows the panel; only an existing folder,
// absolute and free of control characters, becomes the folder for new asks.
TEST(AskTarget, EveryAskLinkShowsThePanelAndOnlyAnExistingFolderIsUsed) {
  kelvo::testing::TempDir dir;
  const std::string root = dir.path().string();
  std::filesystem::create_directories(dir / "with space");
  std::filesystem::create_directories(dir / "line\nbreak");
  std::ofstream(dir / "notes.txt") << "x";
  enum Outcome { ignored, panelOnly, panelOnFolder };
  struct Case {
    std::string url;
    Outcome outcome;
    std::optional<std::string> folder = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"orvane://ask?dir=" + root, panelOnFolder, root},
      {"orvane://ask?dir=" + root + "/", panelOnFolder, root},
      {"orvane://ask?dir=" + root + "/with%20space", panelOnFolder, root + "/with space"},
      {"orvane://ask?dir=" + root + "/./with%20space/../with%20space", panelOnFolder, root + "/with space"},
      {"orvane://ask?dir=/", panelOnFolder, "/"},
      // A file, a folder that is not there, a relative path, odd bytes
      // (escaped or not), a real folder whose name holds a line break: the
      // panel, on no particular folder.
      {"orvane://ask?dir=" + root + "/notes.txt", panelOnly},
      {"orvane://ask?dir=" + root + "/missing", panelOnly},
      {"orvane://ask?dir=relative/folder", panelOnly},
      {"orvane://ask?dir=%FF", panelOnly},
      {"orvane://ask?dir=" + root + "%00", panelOnly},
      {"orvane://ask?dir=" + root + "/line%0Abreak", panelOnly},
      {"orvane://ask?dir=" + root + "/with space", panelOnly},
      // No usable value, another host or scheme: nothing.
      {"orvane://ask?dir=", ignored},
      {"orvane://ask?dir", ignored},
      {"orvane://ask", ignored},
      {"orvane://ask?other=" + root, ignored},
      {"orvane://settings?dir=" + root, ignored},
      {"https://ask?dir=" + root, ignored},
      {"Orvane://ask?dir=" + root, ignored},
      {"", ignored},
      {"--toggle-ask", ignored},
  };
  for (const Case& c : cases) {
    const AskTarget target = askTarget(c.url);
    EXPECT_EQ(target.ask, c.outcome != ignored) << c.url;
    EXPECT_EQ(target.folder, c.folder) << c.url;
    EXPECT_EQ(target.note.empty(), c.outcome == panelOnFolder) << c.url;
  }
}

}  // namespace
}  // namespace orvane::shell
