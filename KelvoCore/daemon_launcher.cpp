#include "KelvoCore/daemon_launcher.h"

#include <cstdlib>

#include "KelvoCore/brand.h"
#include "KelvoCore/code_signature_check.h"
#include "KelvoCore/process_helper_host.h"
#include "KelvoCore/systemd_registration.h"

namespace kelvo {

std::filesystem::path bundledDaemonPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "kelvod";
}

HelperSupervisorOptions applicationSupervisorOptions(const std::filesystem::path& daemon) {
  HelperSupervisorOptions options;
  options.expected = ExpectedHelper{std::string(Brand::version), daemon.string()};
  options.useBackgroundService = std::getenv("KELVO_HOME") == nullptr;
  return options;
}

std::unique_ptr<HelperSupervisor> makeSupervisor(async::Executor executor, std::shared_ptr<HelperProbe> probe) {
  auto daemon = bundledDaemonPath();
  HelperServices services{
      std::make_shared<SystemdHelperRegistration>(SystemdHelperRegistration::Options{.executable = daemon}),
      std::move(probe),
      std::make_shared<CodeSignatureCheck>(daemon),
      std::make_shared<ProcessHelperHost>(daemon),
  };
  return std::make_unique<HelperSupervisor>(std::move(executor), std::move(services),
                                            applicationSupervisorOptions(daemon));
}

}  // namespace kelvo
