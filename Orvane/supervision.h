#pragma once
// The model's face of daemon supervision: one pass that makes sure a daemon
// answers, and the user's way to allow the background service. The app's
// DaemonLauncher is the real one; tests supply their own.
#include "KelvoCore/supervision/helper_health.h"
#include "Orvane/task.h"

namespace orvane {

class Supervision {
 public:
  virtual ~Supervision() = default;
  // One pass, or the pass already running; never throws.
  virtual Task<kelvo::HelperOutcome> ensure() = 0;
  // The user allows the background service (on Linux: the systemd user
  // unit unmasked and enabled); done when the system has answered.
  virtual Task<void> openLoginItems() = 0;
};

}  // namespace orvane
