// The window system a start picks from its session and the plugins Qt has:
// natively on Wayland, X11 on request or as what is left, and a sentence
// instead of Qt's abort where neither can work.
#include "Orvane/shell/platform_choice.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace orvane::shell {
namespace {

TEST(PlatformChoice, FollowsTheSessionThePluginsAndTheUsersRequest) {
  struct Case {
    const char* what;
    PlatformFacts facts;
    std::string platform;
    bool starts;
  };
  const PlatformFacts gnomeWayland{"", "wayland-0", "wayland", ":0", true, true};
  const Case cases[] = {
      {"a Wayland session with Xwayland runs natively, X11 kept as the fallback", gnomeWayland, "wayland;xcb", true},
      {"Wayland without Xwayland", {"", "wayland-0", "wayland", "", true, true}, "wayland", true},
      {"only WAYLAND_DISPLAY says Wayland", {"", "wayland-1", "", "", true, false}, "wayland", true},
      {"only XDG_SESSION_TYPE says Wayland", {"", "", "wayland", "", true, false}, "wayland", true},
      {"the user asks for X11", {"xcb", "wayland-0", "wayland", ":0", true, true}, "", true},
      {"the user asks for the offscreen platform", {"offscreen", "", "", "", false, false}, "", true},
      {"no Wayland plugin, Xwayland there: X11", {"", "wayland-0", "wayland", ":0", false, true}, "xcb", true},
      {"no Wayland plugin, no Xwayland", {"", "wayland-0", "wayland", "", false, true}, "", false},
      {"Wayland asked for without its plugin", {"wayland", "wayland-0", "wayland", ":0", false, true}, "", false},
      {"X11 asked for without an X server", {"xcb", "wayland-0", "wayland", "", true, true}, "", false},
      {"no compositor at the socket, Xwayland there", {"", "gone-0", "wayland", ":0", true, true, false}, "xcb", true},
      {"no compositor at the socket, nothing else", {"", "gone-0", "wayland", "", true, true, false}, "", false},
      {"plain X11", {"", "", "x11", ":0", true, true}, "xcb", true},
      {"X11 without Qt's X11 plugin", {"", "", "x11", ":0", true, false}, "", false},
      {"no desktop at all", {"", "", "", "", true, true}, "", false},
      // The servers are asked: Qt aborts on one that does not answer.
      {"a DISPLAY no X server answers", {"", "", "", ":9", true, true, true, false}, "", false},
      {"a dead DISPLAY in a Wayland session",
       {"", "wayland-0", "wayland", ":9", true, true, true, false},
       "wayland",
       true},
      {"X11 asked for, no X server answers", {"xcb", "", "", ":9", true, true, true, false}, "", false},
      {"Wayland asked for, no compositor answers", {"wayland", "", "", ":0", true, true, false}, "", false},
      {"Wayland or X11 asked for, X11 answers", {"wayland;xcb", "", "", ":0", true, true, false}, "", true},
      {"Wayland or X11 asked for, neither answers", {"wayland;xcb", "", "", ":9", true, true, false, false}, "", false},
      {"another of Qt's platforms, with options", {"vnc:size=800x600", "", "", "", true, true, false, false}, "", true},
      {"no compositor and no X server", {"", "gone-0", "wayland", ":9", true, true, false, false}, "", false},
      // A compositor that starts the app hands it a connected socket.
      {"a socket handed over", {"", "", "", "", true, false, true, true, false, "", "7"}, "wayland", true},
      {"a socket handed over, X11 there",
       {"", "", "", ":0", true, true, true, true, false, "", "7"},
       "wayland;xcb",
       true},
      {"a handed socket that is not one, X11 there",
       {"", "", "", ":0", true, true, false, true, false, "", "7"},
       "xcb",
       true},
      {"a handed socket that is not one", {"", "", "", "", true, true, false, true, false, "", "7"}, "", false},
      {"an X server that refused the connection", {"", "", "x11", ":0", true, true, true, false, true}, "", false},
  };
  for (const Case& c : cases) {
    const PlatformChoice choice = choosePlatform(c.facts);
    EXPECT_EQ(choice.platform, c.platform) << c.what;
    EXPECT_EQ(choice.error.empty(), c.starts) << c.what << ": " << choice.error;
    if (!c.starts) {
      // One sentence, said on standard error as it is.
      EXPECT_TRUE(choice.error.ends_with(".")) << choice.error;
      EXPECT_EQ(choice.error.find('\n'), std::string::npos) << choice.error;
    }
  }
  EXPECT_NE(choosePlatform({"", "wayland-0", "wayland", "", false, true}).error.find("qt6-wayland"), std::string::npos);
  // Only XDG_SESSION_TYPE said Wayland: WAYLAND_DISPLAY is not the one to blame.
  EXPECT_EQ(choosePlatform({"", "", "wayland", "", true, true, false}).error,
            "XDG_SESSION_TYPE says wayland, but no Wayland compositor answers at \"wayland-0\", and DISPLAY is not "
            "set.");
  EXPECT_NE(choosePlatform({"", "wayland-0", "wayland", ":0", false, true}).note.find("qt6-wayland"),
            std::string::npos);
  EXPECT_EQ(choosePlatform({"", "", "", "", true, true, false, true, false, "", "7"}).error,
            "No Wayland compositor answers at WAYLAND_SOCKET \"7\", and DISPLAY is not set.");
  // sudo, or a stale cookie over ssh -X: the server is there and said no,
  // which is not "no X server answers".
  EXPECT_EQ(choosePlatform({"", "", "", ":0", true, true, true, false, true, "Invalid MIT-MAGIC-COOKIE-1 key"}).error,
            "The X server at DISPLAY \":0\" refused the connection (\"Invalid MIT-MAGIC-COOKIE-1 key\"): run Orvane as "
            "the user whose desktop it is, or set XAUTHORITY to that display's cookie file.");
  EXPECT_EQ(choosePlatform({"xcb", "", "", "localhost:10.0", true, true, true, false, true}).error,
            "QT_QPA_PLATFORM asks for X11, but the X server at DISPLAY \"localhost:10.0\" refused the connection: run "
            "Orvane as the user whose desktop it is, or set XAUTHORITY to that display's cookie file.");
}

// WAYLAND_SOCKET is a connection libwayland takes over, once: the probe
// looks at the descriptor and leaves it as it was.
TEST(PlatformFacts, AHandedWaylandSocketIsLookedAtNotUsed) {
  int pair[2], pipeEnds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const int closed = ::dup(pipeEnds[0]);
  ::close(closed);
  const kelvo::testing::ScopedEnv noDisplay("DISPLAY", "");
  struct Case {
    std::string value;
    bool open;
  };
  const Case cases[] = {{std::to_string(pair[0]), true},
                        {std::to_string(pipeEnds[0]), false},
                        {std::to_string(closed), false},
                        {std::to_string(pair[0]) + "x", false}};
  for (const Case& c : cases) {
    const kelvo::testing::ScopedEnv handed("WAYLAND_SOCKET", c.value);
    const PlatformFacts facts = currentPlatformFacts();
    EXPECT_EQ(facts.handedSocket, c.value);
    EXPECT_EQ(facts.waylandSocket, c.open) << c.value;
  }
  // Nothing was read from it nor written to it.
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  char got = 0;
  EXPECT_EQ(::read(pair[0], &got, 1), 1);
  EXPECT_EQ(got, 'x');
  for (int fd : {pair[0], pair[1], pipeEnds[0], pipeEnds[1]}) ::close(fd);
}

// The one answer to where a key grab and the active window work, from the
// servers that answered and the platform Qt runs on, never from DISPLAY
// alone.
TEST(DesktopSession, ComesFromTheServersThatAnswerAndThePlatformChosen) {
  struct Case {
    const char* what;
    PlatformFacts facts;
    const char* platform;
    DesktopSession session;
  };
  const Case cases[] = {
      {"plain X11", {"", "", "x11", ":0", true, true}, "xcb", DesktopSession::x11},
      {"natively on Wayland with Xwayland",
       {"", "wayland-0", "wayland", ":0", true, true},
       "wayland",
       DesktopSession::x11InWayland},
      {"an X11 client of Xwayland",
       {"xcb", "wayland-0", "wayland", ":0", true, true},
       "xcb",
       DesktopSession::x11InWayland},
      {"Wayland without Xwayland", {"", "wayland-0", "wayland", "", true, true}, "wayland", DesktopSession::wayland},
      {"Wayland with a DISPLAY no X server answers",
       {"", "wayland-0", "wayland", ":9", true, true, true, false},
       "wayland",
       DesktopSession::wayland},
      {"a stale WAYLAND_DISPLAY on plain X11",
       {"", "gone-0", "wayland", ":0", true, true, false},
       "xcb",
       DesktopSession::x11},
      {"a Wayland client says so whatever the environment",
       {"", "", "", ":0", true, true, false},
       "wayland",
       DesktopSession::x11InWayland},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopSession(c.facts, c.platform), c.session) << c.what;
}

}  // namespace
}  // namespace orvane::shell
