#pragma once
// What kind of desktop session the hot key lives in, and what that means for
// the shortcut. A key grab works on an X server: on plain X11 in every app;
// on Xwayland (an X11 client in a Wayland session) only while an X11 window
// is in front, since the compositor hands Wayland windows' keys to no X
// client; without an X server not at all. Header only: the settings' note
// says the same as the hot key without linking it.
#include <QString>

#include <cstdlib>
#include <string_view>

namespace orvane {

enum class DesktopSession {
  x11,           // an X server, no Wayland
  x11InWayland,  // an X server (Xwayland) inside a Wayland session
  wayland,       // no X server
};

inline DesktopSession desktopSession(std::string_view display, std::string_view waylandDisplay,
                                     std::string_view sessionType) {
  if (display.empty()) return DesktopSession::wayland;
  if (!waylandDisplay.empty() || sessionType == "wayland") return DesktopSession::x11InWayland;
  return DesktopSession::x11;
}

inline DesktopSession currentDesktopSession() {
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string_view(value ? value : "");
  };
  return desktopSession(variable("DISPLAY"), variable("WAYLAND_DISPLAY"), variable("XDG_SESSION_TYPE"));
}

// The sentence for the settings' shortcut row when a key grab is all there
// is; empty where the grab works in every app. `shortcut` is its display
// text ("Alt+Space").
inline QString grabLimits(DesktopSession session, const QString& shortcut) {
  switch (session) {
    case DesktopSession::x11: return {};
    case DesktopSession::x11InWayland:
      return QStringLiteral(
                 "%1 works only while an X11 window is in front. For every app, bind \"Orvane --toggle-ask\" in "
                 "the desktop's keyboard settings.")
          .arg(shortcut);
    case DesktopSession::wayland: break;
  }
  return QStringLiteral(
      "On Wayland no app can hold a shortcut here: bind \"Orvane --toggle-ask\" in the desktop's keyboard "
      "settings.");
}

}  // namespace orvane
