// Screenshots through stand-in tools: scripts that write, or do not write,
// the file they are given, in a session with or without a display.
#include "Orvane/ask/screen_capture.h"

#include <sys/stat.h>

#include <QTest>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Each test's tools, their mark and the data root share one temporary directory. The captures read
// `now` and `env` through `this` at the time of the call, so a test may change either after
// make(), but a capture must not outlive the fixture.
class ScreenCaptureTest : public ::testing::Test {
 protected:
  // A tool that runs `body` with the file as $1 and leaves a mark that it ran.
  ScreenshotTool tool(const std::string& body) {
    // The counter gives each script its own name, so one test can hold several tools. The mark is
    // shared: it tells that some tool ran, not which.
    const auto script = dir.write("bin/shot-" + std::to_string(tools++), "#!/bin/sh\ntouch '" +
                                                                            (dir / "ran").string() + "'\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return {QString::fromStdString(script.string()), [](const QString& f) { return QStringList{f}; }, false};
  }
  std::unique_ptr<ScreenCapture> make(std::vector<ScreenshotTool> tools) {
    ScreenCapture::Seams seams;
    seams.tools = std::move(tools);
    seams.now = [this] { return now; };
    // Answers from the map, never from the real environment, so the display of the machine running
    // the tests has no say. A name that is not in the map is unset, not empty.
    seams.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    return std::make_unique<ScreenCapture>(dir / "root/attachments", std::move(seams));
  }
  // Makes the callback interface synchronous by running the event loop until a result arrives.
  // After 10 seconds without one the expectation fails, and `cancelled` is returned so that the
  // caller still has a value to compare.
  ScreenCapture::Result shoot(ScreenCapture& capture, bool* started = nullptr) {
    std::optional<ScreenCapture::Result> result;
    capture.capture([&](ScreenCapture::Result r) { result = std::move(r); },
                    [started] {
                      if (started) *started = true;
                    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
    return result.value_or(PointError::cancelled);
  }
  bool ran() const { return fs::exists(dir / "ran"); }

  kelvo::testing::TempDir dir;
  int tools = 0;
  // The fraction shows that the file name drops it: 1800000000.7 must give point-1800000000, where
  // rounding would give 1800000001.
  double now = 1'800'000'000.7;
  std::map<std::string, std::string> env{{"DISPLAY", ":9"}};
};

TEST_F(ScreenCaptureTest, APickedRegionBecomesAPrivateFileInTheAttachmentsFolder) {
  // The tool leaves its file readable by everyone; the capture narrows it.
  auto capture = make({tool("printf png > \"$1\"; chmod 644 \"$1\"")});
  bool started = false;
  const auto result = shoot(*capture, &started);
  ASSERT_TRUE(std::holds_alternative<fs::path>(result));
  const fs::path file = std::get<fs::path>(result);
  EXPECT_EQ(file, dir / "root/attachments/point-1800000000.png");
  EXPECT_TRUE(started);
  // The tool's 0644 must end as 0600, and both folders below must be 0700.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "root/attachments").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "root").permissions() & fs::perms::all, fs::perms::owner_all)
      << "the data root, made here when the daemon has not made it yet";
}

TEST_F(ScreenCaptureTest, TwoShotsInOneSecondGetTwoNames) {
  // `now` stands still, so both shots fall in the same second and only the suffix can keep them
  // apart.
  auto capture = make({tool("printf png > \"$1\"")});
  const auto first = shoot(*capture);
  const auto second = shoot(*capture);
  ASSERT_TRUE(std::holds_alternative<fs::path>(first));
  ASSERT_TRUE(std::holds_alternative<fs::path>(second));
  EXPECT_EQ(std::get<fs::path>(first).filename(), "point-1800000000.png");
  EXPECT_EQ(std::get<fs::path>(second).filename(), "point-1800000000-2.png");
  // Names handed out but not yet written are not given twice either.
  EXPECT_EQ(capture->nextFile(now).filename(), "point-1800000000-3.png");
  EXPECT_EQ(capture->nextFile(now).filename(), "point-1800000000-4.png");
}

TEST_F(ScreenCaptureTest, ACancelledPickOrAFailingToolGivesCancelledAndNoFile) {
  // The tool fails, succeeds without writing, or succeeds with an empty file: neither the exit
  // status nor the file's existence is proof of a screenshot on its own.
  for (const std::string body : {"exit 1", "exit 0", ": > \"$1\"; exit 0"}) {
    SCOPED_TRACE(body);
    auto capture = make({tool(body)});
    EXPECT_EQ(shoot(*capture), ScreenCapture::Result(PointError::cancelled));
  }
  EXPECT_TRUE(fs::is_empty(dir / "root/attachments")) << "an empty file is not a screenshot";
}

TEST_F(ScreenCaptureTest, TheFirstInstalledToolServesAndNoneGivesCancelled) {
  // The display is set here, so the missing program alone is the cause, and the answer is
  // `cancelled` rather than `permission`.
  auto none = make({{"/nonexistent/shot", [](const QString& f) { return QStringList{f}; }, false}});
  EXPECT_FALSE(none->tool());
  EXPECT_EQ(shoot(*none), ScreenCapture::Result(PointError::cancelled));

  auto second = make({{"/nonexistent/shot", [](const QString& f) { return QStringList{f}; }, false},
                      tool("printf png > \"$1\"")});
  EXPECT_TRUE(std::holds_alternative<fs::path>(shoot(*second)));
}

TEST_F(ScreenCaptureTest, ASessionThatCannotBeCapturedRefusesWithoutStartingTheTool) {
  struct Case {
    std::map<std::string, std::string> env;
    bool wayland;
    bool allowed;
  };
  // The tool's kind must match the session. In the fourth row DISPLAY is set as well, as under
  // XWayland, yet a tool not meant for Wayland is still refused.
  const Case cases[] = {
      {{{"DISPLAY", ":0"}}, false, true},
      {{}, false, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, false, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, false, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}}, true, true},
  };
  for (const auto& c : cases) {
    env = c.env;
    // No tools are needed here, because allowed() judges the one it is handed.
    auto capture = make({});
    ScreenshotTool t = tool("printf png > \"$1\"");
    t.wayland = c.wayland;
    EXPECT_EQ(capture->allowed(t), c.allowed);
  }
  // An installed tool with no display at all gives `permission`. Neither the started callback nor
  // the script's mark may appear.
  env = {};
  auto capture = make({tool("printf png > \"$1\"")});
  bool started = false;
  EXPECT_EQ(shoot(*capture, &started), ScreenCapture::Result(PointError::permission));
  EXPECT_FALSE(started);
  EXPECT_FALSE(ran());
}

}  // namespace
}  // namespace orvane
