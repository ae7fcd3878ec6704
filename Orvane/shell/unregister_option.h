#pragma once
// `Orvane --unregister`: before the app's files are removed, the user takes
// back what the first run registered, the helper's systemd user unit (turned
// off and its file deleted), in one command. It runs before any window
// system is touched, so it works without a display and without a daemon.
// The data folder stays: it holds the agents' work (tasks sent "in a new
// folder" live in its workspaces/), and the output says where it is.
#include <filesystem>
#include <optional>
#include <ostream>

// main.cpp includes this and builds with Qt's keywords: no Asio behind it.
namespace kelvo {
class SystemdHelperRegistration;
}

namespace orvane::shell {

inline constexpr const char* kUnregisterOption = "--unregister";

// The exit status of `Orvane --unregister` when it is the command, none
// for any other command line. Also "--unregister" with more arguments is
// refused (2), so a mistyped line does not start the app.
std::optional<int> runUnregisterOption(int argc, char** argv);

// The operation: says on `out` what it removed (or that nothing was
// registered) and where the data stays, on `err` why it could not; 0 when
// nothing is registered afterwards, 1 otherwise.
int unregisterHelper(kelvo::SystemdHelperRegistration& registration, const std::filesystem::path& dataRoot,
                     std::ostream& out, std::ostream& err);

}  // namespace orvane::shell
