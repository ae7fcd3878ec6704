#pragma once
// The application's supervisor, wired with the Linux services: the systemd
// user unit, the running-image check, and the child host, all naming the
// `kelvod` that sits beside the application's executable. The probe speaks
// the socket protocol and is handed in by the application.
// Setting KELVO_HOME (a private data root for development and tests) keeps the
// daemon a child: a background service would serve the default root instead.
#include <filesystem>
#include <memory>

#include "KelvoCore/helper_supervisor.h"

namespace kelvo {

// `kelvod` in the folder of the running executable.
std::filesystem::path bundledDaemonPath();

// The application's settings for supervision, given where the daemon is.
HelperSupervisorOptions applicationSupervisorOptions(const std::filesystem::path& daemon);

std::unique_ptr<HelperSupervisor> makeSupervisor(async::Executor executor, std::shared_ptr<HelperProbe> probe);

}  // namespace kelvo
