#pragma once
// The daemon's background service on Linux: the systemd user unit
// "com.marlet.orvane.daemon.service" in $XDG_CONFIG_HOME/systemd/user (default
// ~/.config/systemd/user), driven with `systemctl --user` by argument vector.
// Without a user manager (containers, CI, some login sessions) the status is
// `notFound` and the supervisor runs the daemon as the application's child.
// A masked unit is the user's explicit "no": it reads as `requiresApproval`.
#include <filesystem>
#include <string>
#include <string_view>

#include "KelvoCore/supervision/command_runner.h"
#include "KelvoCore/supervision/helper_supervisor.h"

namespace kelvo {

// "com.marlet.orvane.daemon.service"
std::string helperUnitName();

// $XDG_CONFIG_HOME/systemd/user, or ~/.config/systemd/user.
std::filesystem::path userUnitFolder();

// The unit's text; `executable` must be an absolute path without line breaks.
std::string helperUnitText(const std::filesystem::path& executable);

class SystemdHelperRegistration final : public HelperRegistration {
 public:
  struct Options {
    std::filesystem::path executable;  // the bundled kelvod
    std::filesystem::path unitFolder = userUnitFolder();
    std::string systemctl = "systemctl";
    CommandRunner run = runCommand;
    // Where `openLoginItems` reports what it did.
    std::function<void(std::string_view)> log = logHelperLine;
  };
  explicit SystemdHelperRegistration(Options options);

  HelperRegistrationStatus status() override;
  async::awaitable<void> registerService() override;
  async::awaitable<void> unregisterService() override;
  // Unmasks, rewrites and enables the unit (for the next login); failures
  // are logged, and the next status() tells the outcome.
  void openLoginItems() override;

  // What `remove` found and what stood in its way (empty: nothing).
  struct Removal {
    bool found = false;
    std::string problem;
  };
  // Takes the registration back for good, as removing the app needs: with
  // a user manager the unit is stopped and disabled; then its file and its
  // link in default.target.wants go (also without a manager, which is
  // needed to disable it), and a manager forgets it. Each step is tried
  // even when one before failed. Runs systemctl, so blocks.
  Removal remove();

  std::filesystem::path unitPath() const;

 private:
  CommandResult systemctl(std::vector<std::string> args) const;
  void systemctlOrThrow(std::vector<std::string> args) const;
  bool userManagerRuns() const;
  void writeUnit() const;

  Options options_;
};

}  // namespace kelvo
