#pragma once
// Which of Qt's window-system plugins the app starts on, chosen before the
// QApplication exists. Left alone, Qt aborts with a core dump in a Wayland
// session whose Wayland plugin (qt6-wayland) is missing, and on GNOME it
// ignores the Wayland session and runs through Xwayland. The app runs
// natively on Wayland when it can, as an X11 client when the user asks for
// it (QT_QPA_PLATFORM=xcb) or when only X11 is left, and otherwise says in
// one sentence why it cannot start.
#include <string>

namespace orvane::shell {

struct PlatformFacts {
  std::string requested;       // QT_QPA_PLATFORM: the user's own choice wins
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string display;         // DISPLAY
  bool hasWayland = false;     // Qt's Wayland plugin is installed
  bool hasXcb = false;         // Qt's X11 plugin is installed
  bool waylandSocket = true;   // a compositor answers at its socket
};

struct PlatformChoice {
  std::string platform;  // handed to Qt; empty: Qt's own choice (or the user's)
  std::string note;      // a line for the log when the choice is not the obvious one
  std::string error;     // one sentence: the app cannot start here
};

PlatformChoice choosePlatform(const PlatformFacts& facts);

// The facts of this process: its environment and the plugin folders Qt
// would search.
PlatformFacts currentPlatformFacts();

}  // namespace orvane::shell
