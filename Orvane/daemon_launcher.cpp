#include "Orvane/daemon_launcher.h"


#include "KelvoCore/daemon_launcher.h"
#include "Orvane/engine_call.h"

namespace orvane {

namespace {

kelvo::async::awaitable<kelvo::HelperOutcome> ensureOn(std::shared_ptr<kelvo::HelperSupervisor> supervisor) {
  co_return co_await supervisor->ensure();
}

}  // namespace

DaemonLauncher::DaemonLauncher(Engine& engine)
    : engine_(&engine), supervisor_(kelvo::makeSupervisor(engine.impl().executor())) {}

DaemonLauncher::~DaemonLauncher() = default;

Task<kelvo::HelperOutcome> DaemonLauncher::ensure() {
  auto call = onEngine<kelvo::HelperOutcome>(*engine_, [supervisor = supervisor_] { return ensureOn(supervisor); });
  co_return co_await call;
}

Task<void> DaemonLauncher::openLoginItems() {
  // The registration runs systemctl: keep it off the main thread.
  auto call = onEngineThread<bool>(*engine_, [supervisor = supervisor_] {
    supervisor->openLoginItems();
    return true;
  });
  co_await call;
}

}  // namespace orvane
