#include "Orvane/shell/platform_choice.h"

#include <xcb/xcb.h>
#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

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

bool connects(int family, const sockaddr* address, socklen_t length) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, address, length) == 0;
  ::close(fd);
  return connected;
}

// Whether something listens at the socket `path` (in the abstract
// namespace when `abstract`): a compositor that died leaves its socket file
// behind.
bool answers(const std::string& path, bool abstract = false) {
  sockaddr_un address{};
  if (path.size() + abstract >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + abstract, path.c_str(), path.size() + 1);
  const socklen_t length =
      abstract ? socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size()) : socklen_t(sizeof(address));
  return connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
}

// Whether WAYLAND_SOCKET names an open socket as libwayland reads it: a
// decimal file descriptor and nothing else.
bool handedSocketOpen(const std::string& value) {
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(value.c_str(), &end, 10);
  if (errno != 0 || end == value.c_str() || *end != '\0' || fd < 0 || fd > INT_MAX) return false;
  struct stat status {};
  return ::fstat(int(fd), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Whether anything listens where libxcb reaches the X server of `display`:
// libxcb reports a refused authorisation as it reports no server at all
// (XCB_CONN_ERROR), so a server found listening is one that refused.
bool xServerListens(const std::string& display) {
  char* host = nullptr;
  int number = 0;
  if (!xcb_parse_display(display.c_str(), &host, &number, nullptr)) return false;
  const std::string name = host ? host : "";
  std::free(host);
  if (name.empty() || name == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    return answers(path, true) || answers(path);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) return false;
  bool listens = false;
  for (const addrinfo* a = found; a && !listens; a = a->ai_next)
    listens = connects(a->ai_family, a->ai_addr, a->ai_addrlen);
  ::freeaddrinfo(found);
  return listens;
}

// The probe's connection to the X server, held until Qt has its own.
xcb_connection_t* heldX = nullptr;

// A refusal's reason as one short line of plain text: it is the server's.
std::string plainLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  return text.substr(0, 200);
}

// Connects to the X server at DISPLAY, its authorisation included: what
// Qt's X11 plugin needs before it can do anything. libxcb writes a
// refusal's reason straight to standard error, with no line end; it is
// caught here and said in the app's own sentence instead.
void probeX(PlatformFacts& facts) {
  releaseDisplayProbe();
  facts.xServer = false;
  if (facts.display.empty()) return;
  // Before Qt, with no other thread yet: standard error is the pipe's for
  // the moment of the connection only.
  int caught[2] = {-1, -1};
  const bool catching = ::pipe2(caught, O_CLOEXEC | O_NONBLOCK) == 0 && caught[0] > STDERR_FILENO;
  const int saved = catching ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
  if (saved >= 0) ::dup2(caught[1], STDERR_FILENO);
  xcb_connection_t* c = xcb_connect(facts.display.c_str(), nullptr);
  if (saved >= 0) {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  std::string said;
  if (caught[1] >= 0) ::close(caught[1]);
  if (caught[0] >= 0) {
    char buffer[512];
    for (ssize_t n; (n = ::read(caught[0], buffer, sizeof(buffer))) > 0;) said.append(buffer, size_t(n));
    ::close(caught[0]);
  }
  if (!xcb_connection_has_error(c)) {
    heldX = c;
    facts.xServer = true;
    return;
  }
  xcb_disconnect(c);
  facts.xRefused = xServerListens(facts.display);
  if (facts.xRefused) facts.xRefusal = plainLine(said);
}

const std::string kNoXcb = "Qt's X11 plugin is not installed (qt6-qpa-plugins)";
const std::string kNoWaylandPlugin = "Qt's Wayland plugin is not installed (qt6-wayland)";

// Where Qt's Wayland plugin looks, as the user set it: the default socket
// is named as such, never as WAYLAND_DISPLAY when that is not set.
std::string waylandSocketName(const PlatformFacts& facts) {
  if (!facts.handedSocket.empty()) return "WAYLAND_SOCKET \"" + facts.handedSocket + "\"";
  return facts.waylandDisplay.empty() ? "\"wayland-0\"" : "WAYLAND_DISPLAY \"" + facts.waylandDisplay + "\"";
}

std::string noCompositor(const PlatformFacts& facts) {
  return "no Wayland compositor answers at " + waylandSocketName(facts);
}

// Why X11 cannot be used; empty when it can.
std::string x11Missing(const PlatformFacts& facts) {
  if (facts.display.empty()) return "DISPLAY is not set";
  if (!facts.xServer && facts.xRefused)
    return "the X server at DISPLAY \"" + facts.display + "\" refused the connection" +
           (facts.xRefusal.empty() ? "" : " (\"" + facts.xRefusal + "\")") +
           ": run Orvane as the user whose desktop it is, or set XAUTHORITY to that display's cookie file";
  if (!facts.xServer) return "no X server answers at DISPLAY \"" + facts.display + "\"";
  if (!facts.hasXcb) return kNoXcb;
  return {};
}

std::string waylandMissing(const PlatformFacts& facts) {
  if (!facts.hasWayland) return kNoWaylandPlugin;
  if (!facts.waylandSocket) return noCompositor(facts);
  return {};
}

std::string sentence(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + ".";
}

// QT_QPA_PLATFORM names one platform or several to try in turn
// ("wayland;xcb"), each perhaps with options after a colon. Only a request
// of which nothing can start is answered here; Qt's other platforms
// (offscreen, vnc, eglfs) are left to Qt.
PlatformChoice answerRequest(const PlatformFacts& facts) {
  std::vector<std::string> systems, missing;
  size_t from = 0;
  while (from <= facts.requested.size()) {
    size_t end = facts.requested.find(';', from);
    if (end == std::string::npos) end = facts.requested.size();
    const std::string entry = facts.requested.substr(from, end - from);
    from = end + 1;
    const std::string name = entry.substr(0, entry.find(':'));
    if (name.empty()) continue;
    std::string why;
    if (name == "xcb") {
      systems.push_back("X11");
      why = x11Missing(facts);
    } else if (isWaylandPlatform(name)) {
      systems.push_back("Wayland");
      why = waylandMissing(facts);
    }
    if (why.empty()) return {};
    missing.push_back(why);
  }
  if (missing.empty()) return {};
  std::string text = "QT_QPA_PLATFORM asks for ";
  for (size_t i = 0; i < systems.size(); ++i) text += (i ? " or " : "") + systems[i];
  text += ", but ";
  for (size_t i = 0; i < missing.size(); ++i) text += (i ? ", and " : "") + missing[i];
  return {{}, {}, text + "."};
}

// The start's facts and the platform it chose, for the rest of the run.
// Written once by the start, before any other thread exists.
struct Start {
  PlatformFacts facts;
  std::string platform;
};
std::optional<Start> started;

PlatformFacts environmentFacts() {
  PlatformFacts facts;
  facts.requested = variable("QT_QPA_PLATFORM");
  facts.waylandDisplay = variable("WAYLAND_DISPLAY");
  facts.sessionType = variable("XDG_SESSION_TYPE");
  facts.display = variable("DISPLAY");
  facts.handedSocket = variable("WAYLAND_SOCKET");
  return facts;
}

}  // namespace

bool isWaylandPlatform(std::string_view name) { return name.starts_with("wayland"); }

PlatformChoice choosePlatform(const PlatformFacts& facts) {
  if (!facts.requested.empty()) return answerRequest(facts);
  const std::string noX11 = x11Missing(facts);
  const bool x11 = noX11.empty();
  const bool waylandSession =
      !facts.waylandDisplay.empty() || !facts.handedSocket.empty() || facts.sessionType == "wayland";
  if (waylandSession && !facts.waylandSocket) {
    if (x11) return {"xcb", noCompositor(facts) + "; running as an X11 client", {}};
    // Only XDG_SESSION_TYPE said Wayland: the sentence says so, rather
    // than blaming a WAYLAND_DISPLAY nobody set.
    const std::string why =
        facts.waylandDisplay.empty() && facts.handedSocket.empty() ? "XDG_SESSION_TYPE says wayland, but " : "";
    return {{}, {}, sentence(why + noCompositor(facts) + ", and " + noX11)};
  }
  if (waylandSession && facts.hasWayland) {
    // X11 stays the fallback for a compositor that cannot be reached.
    return {x11 ? "wayland;xcb" : "wayland", {}, {}};
  }
  if (waylandSession && x11) return {"xcb", kNoWaylandPlugin + "; running as an X11 client through Xwayland", {}};
  if (waylandSession)
    return {{},
            {},
            "This Wayland session needs Qt's Wayland plugin, which is not installed: install qt6-wayland, or run "
            "Orvane with an X server and QT_QPA_PLATFORM=xcb."};
  if (x11) return {"xcb", {}, {}};
  if (facts.display.empty())
    return {{}, {}, "No desktop session to show the app in: neither WAYLAND_DISPLAY nor DISPLAY is set."};
  return {{}, {}, sentence(noX11)};
}

PlatformFacts currentPlatformFacts() {
  PlatformFacts facts = environmentFacts();
  facts.hasWayland = pluginInstalled(QStringLiteral("libqwayland-"));
  facts.hasXcb = pluginInstalled(QStringLiteral("libqxcb"));
  // Where Qt's Wayland plugin connects: the socket a compositor handed
  // over, else an absolute path, or a name in the runtime folder
  // ("wayland-0" when none is given).
  if (!facts.handedSocket.empty()) {
    facts.waylandSocket = handedSocketOpen(facts.handedSocket);
  } else {
    std::string socket = facts.waylandDisplay.empty() ? "wayland-0" : facts.waylandDisplay;
    if (!socket.starts_with('/')) socket = variable("XDG_RUNTIME_DIR") + "/" + socket;
    facts.waylandSocket = answers(socket);
  }
  probeX(facts);
  return facts;
}

void releaseDisplayProbe() {
  if (heldX) xcb_disconnect(heldX);
  heldX = nullptr;
}

DesktopSession desktopSession(const PlatformFacts& facts, std::string_view platform) {
  const bool xServer = !facts.display.empty() && facts.xServer;
  const bool waylandSession = isWaylandPlatform(platform) ||
                              (facts.waylandSocket && (!facts.waylandDisplay.empty() || !facts.handedSocket.empty() ||
                                                       facts.sessionType == "wayland"));
  if (!xServer) return DesktopSession::wayland;
  return waylandSession ? DesktopSession::x11InWayland : DesktopSession::x11;
}

PlatformChoice chooseStartPlatform() {
  PlatformFacts facts = currentPlatformFacts();
  PlatformChoice choice = choosePlatform(facts);
  // The first of the platforms handed to Qt, or the user's.
  const std::string& list = choice.platform.empty() ? facts.requested : choice.platform;
  started = Start{std::move(facts), list.substr(0, list.find_first_of(";:"))};
  return choice;
}

DesktopSession currentDesktopSession() {
  // Qt's word once it runs: a fallback it took is the truth.
  // Not qGuiApp: its cast is undefined under a plain QCoreApplication.
  const bool gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
  const std::string platform = gui       ? QGuiApplication::platformName().toStdString()
                               : started ? started->platform
                                         : std::string();
  return desktopSession(started ? started->facts : environmentFacts(), platform);
}

}  // namespace orvane::shell
