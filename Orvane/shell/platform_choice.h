#pragma once
// Which of Qt's window-system plugins the app starts on, chosen before the
// QApplication exists, and the one answer the rest of the app reads about
// the desktop it runs on. Left alone, Qt aborts (exit 134) when the system
// it would use does not answer: a DISPLAY no X server answers (an ssh
// session, a restarted X server), a Wayland session whose compositor is
// gone or whose Wayland plugin (qt6-wayland) is missing; and on GNOME it
// ignores the Wayland session and runs through Xwayland. So the servers are
// asked first (a connection to the X server, one to the Wayland socket):
// the app runs natively on Wayland when it can, as an X11 client when the
// user asks for it (QT_QPA_PLATFORM=xcb) or when only X11 is left, and
// otherwise says in one sentence what is missing.
#include <string>
#include <string_view>

namespace orvane::shell {

struct PlatformFacts {
  std::string requested;       // QT_QPA_PLATFORM: the user's own choice wins
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string display;         // DISPLAY
  bool hasWayland = false;     // Qt's Wayland plugin is installed
  bool hasXcb = false;         // Qt's X11 plugin is installed
  bool waylandSocket = true;   // a compositor answers at the socket Qt's Wayland plugin would use
  bool xServer = true;         // an X server answers at DISPLAY
  bool xRefused = false;       // the X server at DISPLAY is there but refused the connection (its authorisation)
  std::string xRefusal{};      // the refusal's reason, as the X server gave it; may be empty
  std::string handedSocket{};  // WAYLAND_SOCKET: a connection the compositor that started the app handed it
};

struct PlatformChoice {
  std::string platform;  // handed to Qt; empty: Qt's own choice (or the user's)
  std::string note;      // a line for the log when the choice is not the obvious one
  std::string error;     // one sentence: the app cannot start here
};

PlatformChoice choosePlatform(const PlatformFacts& facts);

// The facts of this process: its environment, the plugin folders Qt would
// search, and whether the servers answer (a few milliseconds at most). A
// socket handed over in WAYLAND_SOCKET is only looked at: libwayland takes
// it, and it cannot be connected twice. The connection to the X server
// stays open until releaseDisplayProbe(): an X server whose last client
// leaves resets (xvfb-run, a kiosk's xinit), and Qt's own connection
// would wait the reset out, or be refused while it runs.
PlatformFacts currentPlatformFacts();

// Closes the X connection the facts were taken on; called once Qt has its
// own (the QGuiApplication exists).
void releaseDisplayProbe();

// Whether Qt's platform `name` (QGuiApplication::platformName(), or a
// choice above) draws through a Wayland compositor.
bool isWaylandPlatform(std::string_view name);

// What the desktop allows an app that is not the compositor, which is what
// the hot key and the front window's probe need to know: a key grab and
// the active window work on an X server; on Xwayland (in a Wayland
// session) they see X11 windows only; without an X server there is neither.
enum class DesktopSession {
  x11,           // an X server, no Wayland session
  x11InWayland,  // an X server (Xwayland) in a Wayland session
  wayland,       // a Wayland session with no X server to use
};

// `platform` is the one Qt runs on: a Wayland client is in a Wayland
// session, whatever the environment says.
DesktopSession desktopSession(const PlatformFacts& facts, std::string_view platform);

// Made once by the app's start, before Qt: the facts asked of the servers
// and the choice made from them, kept for `currentDesktopSession`.
PlatformChoice chooseStartPlatform();

// This process's session, taken from the start's facts and the platform Qt
// runs on. A process that made no start choice (a test) reads its
// environment on every call and takes the servers as answering.
DesktopSession currentDesktopSession();

}  // namespace orvane::shell
