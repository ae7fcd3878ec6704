/*
 * Checks where the launcher looks for the daemon and that the supervisor options it builds follow
 * the KELVO_HOME variable, which the second test changes within this process.
 */
#include "Orvane/daemon_launcher.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "KelvoCore/brand.h"
#include "KelvoCore/supervision/helper_supervisor.h"

namespace orvane {
namespace {

TEST(DaemonLauncher, ExpectsTheKelvodBesideTheRunningProgram) {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(bundledDaemonPath(), self.parent_path() / "kelvod");
}

// A private data root (KELVO_HOME) keeps the daemon a child: the background
// service would serve the default root.
TEST(DaemonLauncher, KelvoHomeTurnsTheBackgroundServiceOff) {
  const char* old = std::getenv("KELVO_HOME");
  // Copied into a string, because the pointer from getenv may no longer hold after the setenv and
  // unsetenv calls below.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  unsetenv("KELVO_HOME");
  auto options = applicationSupervisorOptions("/opt/orvane/kelvod");
  EXPECT_TRUE(options.useBackgroundService);
  EXPECT_EQ(options.expected, (kelvo::ExpectedHelper{std::string(kelvo::Brand::version), "/opt/orvane/kelvod"}));
  setenv("KELVO_HOME", "", 1);
  EXPECT_FALSE(applicationSupervisorOptions("/opt/orvane/kelvod").useBackgroundService);

  // Puts the variable back as it was, set or unset, since tests in one process share the
  // environment.
  saved ? setenv("KELVO_HOME", saved->c_str(), 1) : unsetenv("KELVO_HOME");
}

}  // namespace
}  // namespace orvane
