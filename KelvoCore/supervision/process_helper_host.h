#pragma once
// Starts the daemon as the application's child and stops stale daemons.
//  - The child is `kelvod --parent <our pid>` from beside the application's
//    executable, standard streams on the null device, default signal
//    dispositions; it exits by itself when we do.
//  - Our own child is reaped when seen dead: an unreaped child stays a zombie,
//    which signal 0 still reaches, and a dead daemon would never be replaced.
//    Any zombie counts as not running.
//  - `terminate` sends SIGTERM only to a process named "kelvod" of our own
//    user, never to pid 1 or below or to ourselves. A pidfd pins the process
//    between the checks and the signal, so a reused pid is never hit.
// Used only from the supervisor's strand: no lock.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "KelvoCore/supervision/helper_supervisor.h"

namespace kelvo {

class ProcessHelperHost final : public HelperHost {
 public:
  // `executable`: the bundled kelvod.
  explicit ProcessHelperHost(std::filesystem::path executable) : executable_(std::move(executable)) {}

  std::optional<pid_t> spawnChild() override;
  bool terminate(pid_t pid) override;
  bool isRunning(pid_t pid) override;

 private:
  std::filesystem::path executable_;
  std::optional<pid_t> child_;
};

}  // namespace kelvo
