#include "Orvane/shell/platform_choice.h"

#include <QDir>
#include <QLibraryInfo>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace orvane::shell {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Qt names a platform plugin's file after it: libqwayland-generic.so,
// libqwayland-egl.so, libqxcb.so.
bool pluginInstalled(const QString& prefix) {
  QStringList folders = QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH")).split(u':', Qt::SkipEmptyParts);
  folders << QLibraryInfo::path(QLibraryInfo::PluginsPath);
  for (const QString& folder : folders) {
    if (!QDir(folder + QStringLiteral("/platforms"))
             .entryList({prefix + QStringLiteral("*.so")}, QDir::Files)
             .isEmpty())
      return true;
  }
  return false;
}

// Whether a compositor listens at the socket `path`: a compositor that died
// leaves its socket file behind.
bool answers(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

PlatformChoice choosePlatform(const PlatformFacts& facts) {
  const bool hasDisplay = !facts.display.empty();
  const std::string noXcb = "Qt's X11 plugin is not installed (qt6-qpa-plugins).";
  if (!facts.requested.empty()) {
    // Only a request Qt would abort on is answered here.
    if (facts.requested == "wayland" && !facts.hasWayland)
      return {{}, {}, "QT_QPA_PLATFORM asks for Wayland, but Qt's Wayland plugin is not installed (qt6-wayland)."};
    if (facts.requested == "xcb" && !facts.hasXcb) return {{}, {}, noXcb};
    if (facts.requested == "xcb" && !hasDisplay)
      return {{}, {}, "QT_QPA_PLATFORM asks for X11, but DISPLAY names no X server."};
    return {};
  }
  const bool x11 = hasDisplay && facts.hasXcb;
  const bool waylandSession = !facts.waylandDisplay.empty() || facts.sessionType == "wayland";
  if (waylandSession && !facts.waylandSocket) {
    if (x11)
      return {"xcb", "no Wayland compositor answers at " + facts.waylandDisplay + "; running as an X11 client", {}};
    return {{}, {}, "No Wayland compositor is listening at WAYLAND_DISPLAY, and there is no X server to use instead."};
  }
  if (waylandSession && facts.hasWayland) {
    // X11 stays the fallback for a compositor that cannot be reached.
    return {x11 ? "wayland;xcb" : "wayland", {}, {}};
  }
  if (waylandSession && x11)
    return {"xcb", "Qt's Wayland plugin is not installed (qt6-wayland); running as an X11 client through Xwayland", {}};
  if (waylandSession)
    return {{},
            {},
            "This Wayland session needs Qt's Wayland plugin, which is not installed: install qt6-wayland, or run "
            "Orvane with an X server and QT_QPA_PLATFORM=xcb."};
  if (x11) return {"xcb", {}, {}};
  if (hasDisplay) return {{}, {}, noXcb};
  return {{}, {}, "No desktop session to show the app in: neither WAYLAND_DISPLAY nor DISPLAY is set."};
}

PlatformFacts currentPlatformFacts() {
  PlatformFacts facts;
  facts.requested = variable("QT_QPA_PLATFORM");
  facts.waylandDisplay = variable("WAYLAND_DISPLAY");
  facts.sessionType = variable("XDG_SESSION_TYPE");
  facts.display = variable("DISPLAY");
  facts.hasWayland = pluginInstalled(QStringLiteral("libqwayland-"));
  facts.hasXcb = pluginInstalled(QStringLiteral("libqxcb"));
  // Where Qt's Wayland plugin connects: an absolute path, or a name in the
  // runtime folder ("wayland-0" when none is given).
  std::string socket = facts.waylandDisplay.empty() ? "wayland-0" : facts.waylandDisplay;
  if (!socket.starts_with('/')) socket = variable("XDG_RUNTIME_DIR") + "/" + socket;
  facts.waylandSocket = answers(socket);
  return facts;
}

}  // namespace orvane::shell
