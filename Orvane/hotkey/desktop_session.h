#pragma once
// What the desktop session means for the shortcut. A key grab works on an
// X server: on plain X11 in every app; on Xwayland (an X11 server in a
// Wayland session) only while an X11 window is in front, since the
// compositor hands Wayland windows' keys to no X client; without an X
// server not at all. Which session this is, the app's start decided
// (shell/platform_choice.h); the settings' note says the same as the hot
// key from it.
#include <QString>

#include "Orvane/shell/platform_choice.h"

namespace orvane {

using shell::currentDesktopSession;
using shell::DesktopSession;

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
