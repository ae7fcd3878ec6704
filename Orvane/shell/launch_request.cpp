/*
 * Reads the program's arguments and judges the URLs among them. readCommandLine settles what kind
 * of start it is and leaves the sorting of arguments to parseArguments; askTarget checks a URL
 * only when it is opened. Results and texts are returned for the caller to print, log or act on.
 */
#include "Orvane/shell/launch_request.h"

#include <algorithm>
#include <filesystem>

#include "KelvoCore/brand.h"
#include "KelvoCore/front.h"
#include "KelvoCore/log.h"

namespace orvane::shell {

LaunchRequest parseArguments(const std::vector<std::string>& args) {
  LaunchRequest request;
  for (const std::string& arg : args) {
    if (arg == "--toggle-ask")
      request.toggleAsk = true;
    else if (arg.starts_with("-"))
      request.unknown.push_back(arg);
    else
      request.urls.push_back(arg);
  }
  return request;
}

CommandLine readCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  // Help and version win over all else, mistakes included, and the first of them decides: `--bad
  // --help` prints the help.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return {CommandLine::Invocation::help, {}, {}};
    if (arg == "--version") return {CommandLine::Invocation::version, {}, {}};
  }
  // Looked for before parseArguments, which would file it under the unknown options. Giving it
  // twice is a mistake too, as the list then holds two arguments.
  if (std::find(args.begin(), args.end(), "--unregister") != args.end()) {
    // Taking the registration back is a start of its own, never mixed with opening the app.
    if (args.size() == 1) return {CommandLine::Invocation::unregister, {}, {}};
    return {CommandLine::Invocation::mistake, {}, "--unregister takes no other arguments"};
  }
  line.request = parseArguments(args);
  // Only the first unknown option is named, so of `-x -y` the message mentions "-x".
  if (!line.request.unknown.empty()) {
    line.invocation = CommandLine::Invocation::mistake;
    line.mistake = "unknown option '" + line.request.unknown.front() + "'";
  }
  return line;
}

// The program's own name, as the desktop entry runs it.
std::string usage() {
  // Written by hand, apart from the comparisons above: an option added there has to be added here
  // as well.
  return "Usage: Orvane [--toggle-ask] [orvane://ask?dir=FOLDER]...\n"
         "       Orvane --unregister\n"
         "       Orvane --version\n"
         "\n"
         "Starts the Orvane tray app, or hands the request to the one already\n"
         "running; with nothing asked, a running app shows its inbox.\n"
         "\n"
         "  --toggle-ask              open the ask panel, or close it when open (bind\n"
         "                            this in the desktop's keyboard settings on Wayland)\n"
         "  orvane://ask?dir=FOLDER   open the ask panel on FOLDER for new tasks\n"
         "  --unregister              turn off and remove the daemon's login service,\n"
         "                            as before uninstalling, then exit\n"
         "  --version                 print the version and exit\n"
         "  --help, -h                print this text and exit\n"
         "\n"
         "QT_QPA_PLATFORM=xcb runs the app as an X11 client in a Wayland session.\n";
}

std::string versionLine() { return std::string(kelvo::Brand::name) + " " + std::string(kelvo::Brand::version) + "\n"; }

AskTarget askTarget(std::string_view url) {
  // Three outcomes follow: no ask link, an ask link whose folder is unusable (the panel still
  // shows, and the note says why), and an ask link with its folder. The text checks come first, so
  // the disk is asked only about an absolute path free of control characters.
  const std::optional<kelvo::Front::AskLink> link = kelvo::Front::askLink(url);
  if (!link) return {false, std::nullopt, "not an ask URL with a folder"};
  if (!link->folder) return {true, std::nullopt, "the folder is not a path"};
  const std::string& folder = *link->folder;
  // A relative folder would be read against whatever folder this process
  // happened to start in.
  if (!folder.starts_with("/")) return {true, std::nullopt, "the folder is not an absolute path"};
  // Nor a name that would carry a line break or an escape into the windows.
  if (std::any_of(folder.begin(), folder.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return {true, std::nullopt, kelvo::log::abbreviateHome(folder) + " holds a control character"};
  // With an error code, a path that cannot be examined counts as no folder instead of throwing. A
  // symbolic link to a directory passes.
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    return {true, std::nullopt, kelvo::log::abbreviateHome(folder) + " is not an existing folder"};
  return {true, folder, {}};
}

}  // namespace orvane::shell
