#pragma once
// The application's daemon supervision: the engine's HelperSupervisor wired
// with the Linux services (the systemd user unit, the socket probe on the
// data root's "kelvod.sock", the running-image check and the child host),
// expecting the `kelvod` beside the running executable.
// KELVO_HOME in the environment, even empty, means child mode: a private data
// root (for development and tests) keeps the daemon a child, as a background
// service would serve the default root instead.
// The supervisor lives on the engine thread; each pass keeps it alive until
// the pass ends, so dropping the launcher mid-pass is safe.
#include <filesystem>
#include <memory>

#include "Orvane/supervision.h"

namespace kelvo {
class HelperSupervisor;
struct HelperSupervisorOptions;
}  // namespace kelvo

namespace orvane {

class Engine;

// `kelvod` in the folder of the running executable.
std::filesystem::path bundledDaemonPath();

// The application's settings for supervision, given where the daemon is.
kelvo::HelperSupervisorOptions applicationSupervisorOptions(const std::filesystem::path& daemon);

class DaemonLauncher final : public Supervision {
 public:
  // Builds the supervisor; touches no process, socket or service yet.
  explicit DaemonLauncher(Engine& engine);
  ~DaemonLauncher() override;

  Task<kelvo::HelperOutcome> ensure() override;
  Task<void> openLoginItems() override;

 private:
  Engine* engine_;
  std::shared_ptr<kelvo::HelperSupervisor> supervisor_;
};

}  // namespace orvane
