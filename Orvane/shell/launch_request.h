#pragma once
// What one start of `Orvane` asks for. A URL handler opens
// "orvane://ask?dir=/some/folder" by running `Orvane <url>`; a desktop
// shortcut (the way in on Wayland, where no key grab works) runs
// `Orvane --toggle-ask`. A second start hands its request to the running
// instance over the session bus and exits; a second start with neither
// asks it to show the inbox, as re-opening a running application does.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::shell {

struct LaunchRequest {
  bool toggleAsk = false;
  std::vector<std::string> urls;  // in the order given; each is judged when handled
  std::vector<std::string> unknown;  // options this program does not know, for the log
  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// From the arguments after the program's name.
LaunchRequest parseArguments(const std::vector<std::string>& args);

// What a start is for, read before anything of Qt exists: the help and the
// version print without a display or a daemon, and a mistaken option stops
// the start (exit 2) instead of opening the app as if nothing were asked.
struct CommandLine {
  enum class Invocation { app, help, version, unregister, mistake };
  Invocation invocation = Invocation::app;
  LaunchRequest request;  // for `app`
  std::string mistake;    // what is wrong, for "Orvane: <mistake>": "unknown option '-x'"
};
CommandLine readCommandLine(const std::vector<std::string>& args);

// The text of `Orvane --help`.
std::string usage();
// The line of `Orvane --version`.
std::string versionLine();

// What an opened URL asks for. An ask link (orvane://ask with a "dir"
// value) shows the ask panel; only an existing directory given as an
// absolute path, with no control character in it, becomes the folder for
// new asks: a link that named a file or a missing folder would make every
// later ask fail in it. Without one the panel follows the front-most
// window, as from the hot key.
struct AskTarget {
  bool ask = false;  // an ask link: the panel shows
  std::optional<std::string> folder;
  std::string note;  // for the log: why it is no ask link, or why it names no folder
};
AskTarget askTarget(std::string_view url);

}  // namespace orvane::shell
