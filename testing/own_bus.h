#pragma once
// A keyring test that starts and stops keyrings runs in a session bus of its
// own: the test, run outside one, runs itself again under dbus-run-session,
// with its keyrings kept in a temporary folder, and passes when that run
// does. The bus starts no service on demand: a keyring runs only while the
// test runs one (testing/keyring_daemon.h). libsecret keeps one connection
// for the life of a process, so the test's keyrings come and go under it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/component.h"
#include "testing/temp_dir.h"

namespace kelvo::testing {

inline constexpr const char* kOwnBus = "KELVO_TEST_OWN_BUS";
inline constexpr const char* kOwnBusSet = "KELVO_TEST_OWN_BUS=1";

// Whether this is the run inside the test's own bus.
inline bool inOwnBus() { return std::getenv(kOwnBus) != nullptr; }

// Runs the current test again in its own bus, with HOME and the XDG folders
// in `dir`; its exit status, its output in `dir`/"output".
inline int runInOwnBus(const TempDir& dir) {
  const auto config = dir.write("bus.conf",
                                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                "</busconfig>\n");
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = {"dbus-run-session", "--config-file=" + config.string(), "--",
                                   std::filesystem::read_symlink("/proc/self/exe").string(),
                                   std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  std::vector<std::string> env = {kOwnBusSet, "HOME=" + dir.path().string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                  "XDG_RUNTIME_DIR=" + dir.path().string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  const auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& text : strings) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(args), envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The outer half: runs the current test in its own bus and checks that run.
// Its caller returns right after: `if (!inOwnBus()) return runAgainInOwnBus();`.
inline void runAgainInOwnBus() {
  const bool tools = ::system("command -v dbus-run-session gnome-keyring-daemon >/dev/null") == 0;
  KELVO_REQUIRE_COMPONENT("keyring", tools, "dbus-run-session and gnome-keyring-daemon are needed");
  TempDir dir;
  EXPECT_EQ(runInOwnBus(dir), 0) << readFile(dir / "output");
}

}  // namespace kelvo::testing
