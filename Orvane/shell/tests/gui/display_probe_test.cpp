// The built Orvane's start on an X server of its own, as xvfb-run or a
// kiosk's xinit give it: no other client, and the server resets whenever
// its last client leaves. The start's probe of the server must not be that
// last client before Qt connects (Qt would wait the reset out, or be
// refused), and a server that refuses the app's authorisation is said to
// have refused it, not to be missing.
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Orvane/shell/single_instance.h"
#include "Orvane/tests/support/real_daemon.h"
#include "Orvane/tests/wait.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace orvane::shell {
namespace {

namespace fs = std::filesystem;

// Each time the X server is ready for clients (its start, and after each
// reset), it signals its parent with SIGUSR1 when it was started with that
// signal ignored, as xinit starts it.
std::atomic<int> serverReady{0};
void countReady(int) { serverReady.fetch_add(1); }

// An Xvfb started by the test, with its own display number and no client.
class LoneXServer {
 public:
  explicit LoneXServer(std::vector<std::string> extra = {}) {
    struct sigaction counting {};
    counting.sa_handler = countReady;
    sigemptyset(&counting.sa_mask);
    counting.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &counting, &before_);
    serverReady = 0;
    int number[2];
    if (::pipe(number) != 0) return;
    const std::string fd = std::to_string(number[1]);
    std::vector<std::string> words{"Xvfb", "-displayfd", fd, "-nolisten", "tcp"};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(number[0]);
      ::signal(SIGUSR1, SIG_IGN);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(number[1]);
    std::string said;
    pollfd wait{number[0], POLLIN, 0};
    char c = 0;
    while (said.find('\n') == std::string::npos && ::poll(&wait, 1, 20000) > 0 && ::read(number[0], &c, 1) == 1)
      said += c;
    ::close(number[0]);
    if (!said.empty()) display_ = ":" + said.substr(0, said.find('\n'));
  }
  ~LoneXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    sigaction(SIGUSR1, &before_, nullptr);
  }
  LoneXServer(const LoneXServer&) = delete;
  LoneXServer& operator=(const LoneXServer&) = delete;

  const std::string& display() const { return display_; }
  // How often it reset since it started.
  static int resets() { return serverReady.load() - 1; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  struct sigaction before_ {};
};

struct Outcome {
  int exitCode = -1;
  std::string err;
};

class DisplayProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_COMPONENT("Xvfb", !QStandardPaths::findExecutable("Xvfb").isEmpty(),
                            "an X server of the test's own (scripts/setup.sh installs xvfb)");
    KELVO_REQUIRE_COMPONENT("xauth", !QStandardPaths::findExecutable("xauth").isEmpty(),
                            "writes the X server's cookie files (scripts/setup.sh installs xauth)");
    KELVO_REQUIRE_COMPONENT("session bus", QDBusConnection::sessionBus().isConnected(),
                            "no session bus; testing/gui_session.sh starts one");
    for (const char* folder : {"data", "config/Orvane", "home"}) fs::create_directories(dir / folder);
    fs::permissions(dir / "data", fs::perms::owner_all);
  }

  // A start of the built Orvane on `display`; a start that got as far as
  // Qt hands its request (show the inbox) to `first` and exits.
  Outcome start(const std::string& display, const QString& xauthority = {}) {
    QProcessEnvironment env = testing::appEnvironment(dir.path());
    env.insert("DISPLAY", QString::fromStdString(display));
    env.remove("WAYLAND_DISPLAY");
    env.remove("XDG_SESSION_TYPE");
    if (!xauthority.isEmpty()) env.insert("XAUTHORITY", xauthority);
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(ORVANE_EXECUTABLE, {});
    if (!waitUntil([&] { return app.state() == QProcess::NotRunning; }, 20000)) {
      app.kill();
      app.waitForFinished();
      ADD_FAILURE() << "the start did not end";
    }
    return {app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1, app.readAllStandardError().toStdString()};
  }

  void cookie(const fs::path& file, const std::string& display, const std::string& hex) {
    QProcess xauth;
    xauth.start("xauth", {"-q", "-f", QString::fromStdString(file.string()), "add", QString::fromStdString(display),
                          ".", QString::fromStdString(hex)});
    ASSERT_TRUE(xauth.waitForFinished(10000));
    ASSERT_EQ(xauth.exitCode(), 0) << xauth.readAllStandardError().toStdString();
  }

  kelvo::testing::TempDir dir;
};

TEST_F(DisplayProbeTest, AStartOnAnXServerWithNoOtherClientDoesNotMakeItReset) {
  InstanceServer first(busName(QString::fromStdString((dir / "data").string())));
  ASSERT_EQ(first.claim(), InstanceServer::Claim::first);
  LoneXServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(waitUntil([] { return serverReady.load() >= 1; }, 20000));
  // Read while the start is at its request: Qt is connected then.
  int resetsOnArrival = -1;
  QObject::connect(&first, &InstanceServer::inboxShown, [&] { resetsOnArrival = LoneXServer::resets(); });
  const Outcome outcome = start(server.display());
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(resetsOnArrival, 0) << "the X server reset during the start, and Qt's connection waited it out";
}

TEST_F(DisplayProbeTest, AnXServerThatRefusesTheAuthorisationIsSaidToHaveRefused) {
  const fs::path serverCookie = dir / "server.xauth";
  cookie(serverCookie, ":0", "00112233445566778899aabbccddeeff");
  LoneXServer server({"-auth", serverCookie.string()});
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  // The user's own cookie file, stale: another cookie for the same display.
  const fs::path stale = dir / "stale.xauth";
  cookie(stale, server.display(), "ffeeddccbbaa99887766554433221100");
  const std::string refused = "Orvane: The X server at DISPLAY \"" + server.display() + "\" refused the connection";
  const std::string advice =
      ": run Orvane as the user whose desktop it is, or set XAUTHORITY to that display's cookie file.\n";
  struct Case {
    const char* what;
    fs::path xauthority;
    std::string said;
  };
  const Case cases[] = {
      {"a stale cookie (ssh -X)", stale, refused + " (\"Invalid MIT-MAGIC-COOKIE-1 key\")" + advice},
      {"no cookie at all (sudo)", dir / "none.xauth",
       refused + " (\"Authorization required, but no authorization protocol specified\")" + advice},
  };
  for (const Case& c : cases) {
    const Outcome outcome = start(server.display(), QString::fromStdString(c.xauthority.string()));
    EXPECT_EQ(outcome.exitCode, 1) << c.what;
    EXPECT_EQ(outcome.err, c.said) << c.what;
  }
}

}  // namespace
}  // namespace orvane::shell
