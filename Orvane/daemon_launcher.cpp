/*
 * Builds one supervisor around the daemon's path and the data root's socket, then runs its work on
 * the engine for tasks that wait elsewhere. `ensure` starts a coroutine there, while
 * `openLoginItems` runs a plain call to its end. Both closures hold the supervisor's shared
 * pointer and not the launcher.
 */
#include "Orvane/daemon_launcher.h"

#include <cstdlib>

#include "KelvoCore/brand.h"
#include "KelvoCore/environment.h"
#include "KelvoCore/paths.h"
#include "KelvoCore/supervision/code_signature_check.h"
#include "KelvoCore/supervision/helper_supervisor.h"
#include "KelvoCore/supervision/process_helper_host.h"
#include "KelvoCore/supervision/socket_helper_probe.h"
#include "KelvoCore/supervision/systemd_helper_registration.h"
#include "Orvane/engine_call.h"

namespace orvane {

namespace {

std::unique_ptr<kelvo::HelperSupervisor> makeSupervisor(kelvo::async::Executor executor) {
  // The registration, the signature check, the child host and the expected helper all take this
  // one path, so they must keep meaning the same file.
  auto daemon = bundledDaemonPath();
  auto socket = kelvo::Paths::current(kelvo::processEnvironment()).socket();
  kelvo::HelperServices services{
      std::make_shared<kelvo::SystemdHelperRegistration>(
          kelvo::SystemdHelperRegistration::Options{.executable = daemon}),
      std::make_shared<kelvo::SocketHelperProbe>(socket.string()),
      std::make_shared<kelvo::CodeSignatureCheck>(daemon),
      std::make_shared<kelvo::ProcessHelperHost>(daemon),
  };
  return std::make_unique<kelvo::HelperSupervisor>(std::move(executor), std::move(services),
                                                   applicationSupervisorOptions(daemon));
}

// Takes the pointer by value so that the coroutine's frame owns it across the wait; a reference
// could dangle once the caller's closure is gone.
kelvo::async::awaitable<kelvo::HelperOutcome> ensureOn(std::shared_ptr<kelvo::HelperSupervisor> supervisor) {
  kelvo::HelperOutcome outcome = co_await supervisor->ensure();
  co_return outcome;
}

}  // namespace

std::filesystem::path bundledDaemonPath() {
  std::error_code ec;
  // The link names the running executable whatever the working directory is: /opt/app/bin/main
  // gives /opt/app/bin/kelvod. If it cannot be read, the error code form does not throw and the
  // result is the bare relative name.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "kelvod";
}

kelvo::HelperSupervisorOptions applicationSupervisorOptions(const std::filesystem::path& daemon) {
  kelvo::HelperSupervisorOptions options;
  options.expected = kelvo::ExpectedHelper{std::string(kelvo::Brand::version), daemon.string()};
  options.useBackgroundService = std::getenv("KELVO_HOME") == nullptr;
  return options;
}

// Holds the engine by plain pointer, so the engine must outlive the launcher.
DaemonLauncher::DaemonLauncher(Engine& engine)
    : engine_(&engine), supervisor_(makeSupervisor(engine.impl().executor())) {}

DaemonLauncher::~DaemonLauncher() = default;

Task<kelvo::HelperOutcome> DaemonLauncher::ensure() {
  // The closure only creates the coroutine and passes the pointer as an argument, so the coroutine
  // does not lean on the closure's captures.
  auto call = onEngine<kelvo::HelperOutcome>(*engine_, [supervisor = supervisor_] { return ensureOn(supervisor); });
  kelvo::HelperOutcome outcome = co_await call;
  co_return outcome;
}

Task<void> DaemonLauncher::openLoginItems() {
  // The registration runs systemctl: keep it off the main thread.
  auto call = onEngineThread<bool>(*engine_, [supervisor = supervisor_] {
    supervisor->openLoginItems();
    // The value carries no meaning: the await below drops it and serves only to wait for the call
    // to end.
    return true;
  });
  co_await call;
}

}  // namespace orvane
