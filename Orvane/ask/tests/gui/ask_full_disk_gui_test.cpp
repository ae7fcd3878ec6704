// An ask the real kelvod cannot journal because its data root is full: the
// panel stays open with the daemon's sentence and the typed text, and no
// agent appears. The data root is a small tmpfs of the test's own, in a
// private mount namespace (the test runs again inside one), that the test
// fills once the daemon is up.
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "KelvoCore/log.h"
#include "KelvoCore/log_file.h"
#include "Orvane/app_model.h"
#include "Orvane/ask/ask_controller.h"
#include "Orvane/ask/ask_panel_controller.h"
#include "Orvane/ask/tests/gui/shown_panel.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/theme/theme.h"
#include "testing/component.h"
#include "testing/small_disk.h"

namespace orvane {
namespace {

using namespace kelvo;
namespace fs = std::filesystem;
namespace small_disk = kelvo::testing::small_disk;
using orvane::testing::waitUntil;
using orvane::testing::xdotool;

constexpr size_t kDiskBytes = 1024 * 1024;

class AskOnAFullDisk : public ::testing::Test, public orvane::testing::RealDaemonServices {
 protected:
  void SetUp() override {
    if (small_disk::inside()) return;
    KELVO_REQUIRE_COMPONENT("mount namespace", small_disk::available(),
                            "unshare cannot make a private mount namespace here (it needs root)");
  }
  void TearDown() override {
    model.reset();
    if (mounted) small_disk::unmount(dir / "data");
  }

  std::string logText() const {
    std::ifstream in(dir / "data" / "logs" / "kelvod.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Theme theme;
  std::unique_ptr<AppModel> model;
  bool mounted = false;
};

TEST_F(AskOnAFullDisk, ThePanelShowsWhyAndKeepsTheText) {
  if (!small_disk::inside()) {
    // Not loopback-only: the panel needs the X server's socket as it is.
    EXPECT_EQ(small_disk::runThisTestInside(/*loopbackOnly=*/false), 0);
    return;
  }
  ORVANE_REQUIRE_X_KEYS();
  small_disk::mount(dir / "data", kDiskBytes);
  mounted = true;
  orvane::testing::writeStandInClaude(dir / "home/.local/bin");
  model = std::make_unique<AppModel>(launcherServices());
  ASSERT_TRUE(orvane::testing::startConnected(*model, 60000)) << "no daemon came up";
  // The daemon's log keeps a page of room of its own, so its lines about
  // the full disk still fit once the rest is filled.
  const fs::path log = dir / "data" / "logs" / "kelvod.log";
  if (fs::exists(log)) {
    const auto size = fs::file_size(log);
    std::ofstream(log, std::ios::app) << std::string((4097 - size % 4096) % 4096, '\n');
  }
  small_disk::fill(dir / "data");

  // Settings are saved until the journal's last page is used up; the first
  // that is not saved says why.
  std::string refusal;
  for (int i = 1; i <= 200 && refusal.empty(); ++i) {
    Settings next = model->state().settings;
    next.undoSeconds = (i % 2) ? 3 : 4;
    const Reply reply = orvane::testing::requestThrough(*model, RequestSettings{next});
    if (const auto* e = std::get_if<ReplyError>(&reply)) refusal = e->message;
  }
  EXPECT_EQ(refusal, "Orvane couldn't save this change: the disk is full.");

  orvane::testing::ShownPanel shown(*model, clock, theme);
  AskPanelController& panel = shown.panel;
  const QSignalSpy& closed = shown.closed;
  ASSERT_TRUE(orvane::testing::keyboardOn("Ask"));
  xdotool({"type", "--delay", "20", "list the files"});
  ASSERT_TRUE(waitUntil([&] { return panel.controller()->receiptCase() == 2; }, 30000))
      << panel.controller()->receiptNote().toStdString();
  xdotool({"key", "Return"});

  ASSERT_TRUE(waitUntil([&] { return !panel.controller()->information().isEmpty(); }, 30000));
  EXPECT_EQ(panel.controller()->information().toStdString(), "Orvane couldn't save this task: the disk is full.");
  EXPECT_EQ(panel.controller()->text().toStdString(), "list the files");
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(closed.count(), 0);
  EXPECT_TRUE(model->state().agents.empty());
  // Without a system journal the daemon's own lines are in its data root.
  if (!kelvo::log::toJournal()) {
    EXPECT_NE(logText().find("journal write failed"), std::string::npos) << logText();
  }
}

}  // namespace
}  // namespace orvane
