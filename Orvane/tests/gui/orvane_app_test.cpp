// The built Orvane on a real X server, with a private data root: it starts
// kelvod as its child, subscribes and logs the fleet it mirrors.
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/wait.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

std::string commandOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// Gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(OrvaneApp, StartsItsDaemonAsAChildAndLogsTheFleet) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  kelvo::testing::TempDir dir;
  const QProcessEnvironment env = testing::appEnvironment(dir.path());
  // Past the first run, the app starts its model at launch.
  fs::create_directories(dir / "config/Orvane");
  std::ofstream(dir / "config/Orvane/Orvane.conf") << "[General]\nonboarded=true\n";
  QProcess app;
  app.setProcessEnvironment(env);
  app.setProgram(ORVANE_EXECUTABLE);
  QString log;
  QObject::connect(&app, &QProcess::readyReadStandardError, [&] { log += app.readAllStandardError(); });
  app.start();
  ASSERT_TRUE(app.waitForStarted());
  const pid_t pid = static_cast<pid_t>(app.processId());

  pid_t daemon = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (pid_t child : childrenOf(pid))
          if (commandOf(child) == "kelvod") daemon = child;
        return daemon != 0 && fs::exists(dir / "data/kelvod.sock");
      },
      60000))
      << log.toStdString();
  // The log goes to the journal where there is one; here it is standard error.
  if (!fs::exists("/run/systemd/journal/socket")) {
    EXPECT_TRUE(waitUntil([&] { return log.contains("connected to the daemon: 0 agents"); }, 60000))
        << log.toStdString();
  }
  EXPECT_EQ(app.state(), QProcess::Running) << "the app outlives having no window";

  app.terminate();
  ASSERT_TRUE(app.waitForFinished(10000));
  EXPECT_TRUE(waitUntil([&] { return ended(daemon); }, 20000)) << "the child daemon follows its parent out";
}

}  // namespace
}  // namespace orvane
